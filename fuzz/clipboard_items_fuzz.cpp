// Clipboard items from a peer and pictures from other desktop clients must never
// crash the writer's conversion or the PNG decoder, whatever the bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "clipboard/clipboard.h"
#include "clipboard/png.h"
#include "message.wyq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto list = message::MultiClipboards::parse_from_bytes(in)) {
    for (const auto& c : list->clipboards) {
      auto item = clipboard::message_to_clipboard_data(c);
      if (const auto* img = item ? std::get_if<clipboard::Image>(&*item) : nullptr) {
        if (const auto* rgba = std::get_if<clipboard::Rgba>(&img->data)) {
          if (rgba->pixels.size() != uint64_t(rgba->width) * rgba->height * 4) std::abort();
        }
      }
    }
  }
  if (auto pic = clipboard::decode_png(in)) {
    if (pic->pixels.size() != uint64_t(pic->width) * pic->height * 4) std::abort();
  }
  return 0;
}
