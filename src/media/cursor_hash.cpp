#include "media/cursor_hash.h"

// XXH3_state_t on the stack.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace media {

uint64_t cursor_hash(uint32_t width, uint32_t height, uint32_t xhot, uint32_t yhot, std::span<const uint8_t> rgba) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  uint8_t header[16];
  const uint32_t fields[4] = {width, height, xhot, yhot};
  for (size_t f = 0; f < 4; ++f) {
    for (size_t b = 0; b < 4; ++b) header[4 * f + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
  }
  XXH3_64bits_update(&state, header, sizeof header);
  if (!rgba.empty()) XXH3_64bits_update(&state, rgba.data(), rgba.size());
  return XXH3_64bits_digest(&state) & 0x1FFFFFFFFFFFFFULL;
}

}  // namespace media
