#pragma once

// Expansion of received zstd payloads under a fixed size cap.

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

}  // namespace wyq_common::compress
