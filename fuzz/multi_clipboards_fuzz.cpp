// A peer's MultiClipboards message expanded as the writer would: whatever the
// bytes, its items hold at most the message's cap in all.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "clipboard/clipboard.h"
#include "message.wyq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = message::MultiClipboards::parse_from_bytes(std::span<const uint8_t>(data, size));
  if (!list) return 0;
  uint64_t total = 0;
  for (const auto& item : clipboard::message_items_to_clipboard_data(list->clipboards)) {
    total += clipboard::clipboard_data_size(item);
  }
  if (total > clipboard::kMaxReceivedMessageBytes) std::abort();
  return 0;
}
