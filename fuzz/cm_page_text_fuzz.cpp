// A peer's texts as the connection manager's page gets them: always valid UTF-8,
// within the cap, without control characters; an avatar kept whole or not at all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/utf8.h"
#include "ui_cm_interface/page_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool multiline : {false, true}) {
    const size_t cap = multiline ? ui_cm_interface::kPageChatCap : ui_cm_interface::kPageNameCap;
    const auto out = ui_cm_interface::page_text(in, cap, multiline);
    if (out.size() > cap || !text::is_valid_utf8(out)) std::abort();
    for (unsigned char c : out) {
      if ((c < 0x20 && !(multiline && (c == '\n' || c == '\t'))) || c == 0x7F) std::abort();
    }
  }
  const auto avatar = ui_cm_interface::page_avatar(in);
  if (!avatar.empty() && avatar != in) std::abort();
  return 0;
}
