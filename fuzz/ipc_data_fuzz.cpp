// The IPC message reader: an accepted value writes and reads back unchanged,
// writes the same text twice, has a one-line debug form, and reads the same
// with its content before its tag.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ipc::parse(text);
  if (!value) return 0;
  auto written = ipc::serialize(*value);
  if (!written) {
    // Only a cursor read beyond the float range cannot be sent again.
    if (!std::holds_alternative<ipc::Data::Whiteboard>(value->value)) std::abort();
    return 0;
  }
  auto again = ipc::parse(*written);
  if (!again || !(*again == *value)) std::abort();
  auto rewritten = ipc::serialize(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  if (ipc::fmt_debug(*value).find('\n') != std::string::npos) std::abort();
  std::string head = "{\"t\":\"" + std::string(value->variant_name()) + "\",\"c\":";
  if (written->rfind(head, 0) == 0) {
    std::string content = written->substr(head.size(), written->size() - head.size() - 1);
    auto held = ipc::parse("{\"c\":" + content + ",\"t\":\"" + std::string(value->variant_name()) + "\"}");
    if (!held || !(*held == *value)) std::abort();
  }
  return 0;
}
