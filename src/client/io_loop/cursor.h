#pragma once

// The road of a peer's cursor image to the page: its content key, the cache that
// maps an older peer's ids to keys, and the checks and expansion of its pixels.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace client::io_loop {

// Largest accepted cursor side, in pixels (inclusive).
inline constexpr int32_t kMaxCursorSide = 512;

// Peers older than 1.5.0 number cursors their own way; the page knows images by key.
struct CursorCache {
  std::unordered_map<uint64_t, uint64_t> id_to_key;
  std::unordered_set<uint64_t> known_keys;

  // The key recorded for `id`, or `id` itself.
  uint64_t key_for(uint64_t id) const;
  void remember(uint64_t id, uint64_t key);
};

// XXH3-64 over width, height, hotx, hoty (32-bit little-endian) and the colours as
// received (still compressed), cut to 53 bits.
uint64_t cursor_key(const message::CursorData& cursor);

// The zstd bound of `size` input bytes: the most one frame of them can take.
uint64_t zstd_bound(uint64_t size);

// Checks size, hotspot and compressed length, then expands the colours into exactly
// width * height * 4 RGBA bytes. The error text says which check failed.
wyq_common::Result<message::CursorData> unpack_cursor_data(const message::CursorData& cursor);

}  // namespace client::io_loop
