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

}  // namespace clipboard
