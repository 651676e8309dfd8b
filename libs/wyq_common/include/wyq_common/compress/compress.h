#pragma once

// zstd payloads: packing at level 3, and expansion under a fixed size cap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::compress {

// Largest output accepted: 256 MiB, inclusive.
inline constexpr size_t kMaxDecompressedSize = 268435456;

// The decoded bytes of one or more whole zstd frames. Corrupt, truncated or empty
// input and output beyond the cap are errors, never an empty payload.
Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> data);
// The same under a smaller cap of the caller's (an item's own size limit), which
// stops the expansion there instead of at kMaxDecompressedSize.
Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> data, size_t max_size);

// One zstd frame of `data` at level 3, on a per-thread reused context. Empty on
// failure: even empty input yields a frame, so callers can tell.
std::vector<uint8_t> compress(std::span<const uint8_t> data);

// The same frame written to the front of `out`, which only ever grows, so a caller
// packing block after block reuses one buffer instead of faulting in fresh pages.
// Returns the frame's length, 0 on failure.
size_t compress_into(std::span<const uint8_t> data, std::vector<uint8_t>& out);

}  // namespace wyq_common::compress
