#include "client/io_loop/cursor.h"

#include <zstd.h>

#include <fmt/format.h>

#include "media/cursor_hash.h"

namespace client::io_loop {

uint64_t CursorCache::key_for(uint64_t id) const {
  auto it = id_to_key.find(id);
  return it == id_to_key.end() ? id : it->second;
}

void CursorCache::remember(uint64_t id, uint64_t key) {
  id_to_key[id] = key;
  known_keys.insert(key);
}

uint64_t cursor_key(const message::CursorData& cursor) {
  // Signed fields hash as their two's-complement bytes.
  return media::cursor_hash(static_cast<uint32_t>(cursor.width), static_cast<uint32_t>(cursor.height),
                            static_cast<uint32_t>(cursor.hotx), static_cast<uint32_t>(cursor.hoty), cursor.colors.span());
}

uint64_t zstd_bound(uint64_t size) {
  constexpr uint64_t kBlock = 131072;
  return size + size / 256 + (size < kBlock ? (kBlock - size) / 2048 : 0);
}

wyq_common::Result<message::CursorData> unpack_cursor_data(const message::CursorData& cursor) {
  const int32_t w = cursor.width, h = cursor.height;
  if (w < 1 || w > kMaxCursorSide || h < 1 || h > kMaxCursorSide)
    return wyq_common::make_error(fmt::format("invalid source size {}x{}", w, h));
  if (cursor.hotx < 0 || cursor.hotx >= w || cursor.hoty < 0 || cursor.hoty >= h)
    return wyq_common::make_error(
        fmt::format("hotspot ({},{}) is outside the cursor image", cursor.hotx, cursor.hoty));
  const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  const uint64_t limit = zstd_bound(size);
  if (cursor.colors.size() > limit)
    return wyq_common::make_error(
        fmt::format("compressed cursor data too large: {} bytes (limit {})", cursor.colors.size(), limit));
  // Expanded straight into a buffer of the expected size: more output is a zstd error.
  size_t got = 0;
  auto rgba = base::wire::Bytes::build(size, [&](uint8_t* out) {
    got = ZSTD_decompress(out, size, cursor.colors.data(), cursor.colors.size());
  });
  if (ZSTD_isError(got)) return wyq_common::make_error(ZSTD_getErrorName(got));
  if (got != size) return wyq_common::make_error(fmt::format("invalid RGBA length: expected {}, got {}", size, got));
  message::CursorData out = cursor;
  out.colors = std::move(rgba);
  return out;
}

}  // namespace client::io_loop
