#pragma once

// The id of a cursor image, which both ends compute: the controlled side names the
// shapes it sends by it, the controlling side checks every shape it receives against it.

#include <cstdint>
#include <span>

namespace media {

// XXH3-64 of (width, height, xhot, yhot as 32-bit little-endian) + the RGBA bytes,
// cut to 53 bits so that it is exact as a double.
uint64_t cursor_hash(uint32_t width, uint32_t height, uint32_t xhot, uint32_t yhot, std::span<const uint8_t> rgba);

}  // namespace media
