#pragma once

// PNG pictures of the clipboard: RGBA pixels in, encoded bytes out, and back.

#include <cstdint>
#include <span>
#include <vector>

#include "clipboard/clipboard.h"

namespace clipboard {

Result<std::vector<uint8_t>> encode_png(const Rgba& image);
// Pictures whose pixels would pass 256 MiB are refused.
Result<Rgba> decode_png(std::span<const uint8_t> bytes);

// A PNG read off a clipboard, as the reader asked for it: the bytes as they are, or
// decoded into pixels (Empty when they do not decode).
ClipboardData picture_from_png(const std::vector<uint8_t>& png, bool as_pixels);

}  // namespace clipboard
