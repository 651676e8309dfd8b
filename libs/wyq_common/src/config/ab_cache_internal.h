#pragma once

// Pieces of the address-book cache reader reached by tests and fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wyq_common::config::detail {

inline constexpr size_t kAbDecompressCap = size_t{256} << 20;

// zstd data expanded within kAbDecompressCap bytes; no bytes on any failure.
std::vector<uint8_t> decompress_capped(std::span<const uint8_t> in);

}  // namespace wyq_common::config::detail
