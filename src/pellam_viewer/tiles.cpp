#include "pellam_viewer/tiles.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellam_viewer {
namespace {

void put_u16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
uint32_t get_u16(const uint8_t* at) { return uint32_t{at[0]} | (uint32_t{at[1]} << 8); }

// The rows of a tile as RGBA behind the header at `p`. With `keep`, every source
// row is also copied to the same place there: the tiler's last frame gets the
// tile in the same pass that reads it.
template <bool Keep>
void put_rows(uint8_t* p, const uint8_t* frame, size_t len, size_t stride, uint32_t x, uint32_t y, uint32_t w,
              uint32_t h, uint8_t* keep) {
  static_assert(std::endian::native == std::endian::little);
  auto swap = [](uint32_t bgra) {
    return (bgra & 0x0000FF00u) | ((bgra >> 16) & 0xFFu) | ((bgra & 0xFFu) << 16) | 0xFF000000u;
  };
  for (uint32_t r = y; r < y + h; ++r) {
    const size_t start = size_t{r} * stride + size_t{x} * 4;
    if (start + size_t{w} * 4 > len) break;
    const uint8_t* src = frame + start;
    uint8_t* kept = Keep ? keep + start : nullptr;
    // Eight pixels at a time as 32-bit words: a loop of fixed length, which the
    // compiler turns into vector code at -O2.
    uint32_t i = 0;
    for (; i + 8 <= w; i += 8, src += 32, p += 32) {
      uint32_t px[8];
      std::memcpy(px, src, sizeof px);
      if constexpr (Keep) {
        std::memcpy(kept, px, sizeof px);
        kept += 32;
      }
      for (uint32_t& v : px) v = swap(v);
      std::memcpy(p, px, sizeof px);
    }
    for (; i < w; ++i, src += 4, p += 4) {
      uint32_t v;
      std::memcpy(&v, src, 4);
      if constexpr (Keep) {
        std::memcpy(kept, &v, 4);
        kept += 4;
      }
      v = swap(v);
      std::memcpy(p, &v, 4);
    }
  }
}

// `keep`: see put_rows; null keeps nothing.
void encode_tile_keeping(std::vector<uint8_t>& out, const uint8_t* frame, size_t len, size_t stride, uint32_t x,
                         uint32_t y, uint32_t w, uint32_t h, uint32_t full_width, uint32_t full_height, uint8_t* keep) {
  const size_t size = kTileHeader + size_t{w} * h * 4;
  // Rows a short frame does not reach stay black.
  const bool short_frame = h > 0 && size_t{y + h - 1} * stride + size_t{x} * 4 + size_t{w} * 4 > len;
  if (short_frame) {
    out.assign(size, 0);
  } else {
    out.resize(size);
  }
  uint8_t* p = out.data();
  for (uint32_t v : {x, y, w, h, full_width, full_height}) {
    put_u16(p, v);
    p += 2;
  }
  if (keep != nullptr) {
    put_rows<true>(p, frame, len, stride, x, y, w, h, keep);
  } else {
    put_rows<false>(p, frame, len, stride, x, y, w, h, nullptr);
  }
}

}  // namespace

std::vector<uint8_t> encode_tile(const uint8_t* frame, size_t len, size_t stride, uint32_t x, uint32_t y, uint32_t w,
                                 uint32_t h, uint32_t full_width, uint32_t full_height) {
  std::vector<uint8_t> out;
  encode_tile_keeping(out, frame, len, stride, x, y, w, h, full_width, full_height, nullptr);
  return out;
}

bool decode_tile(std::span<const uint8_t> message, TileView& out) {
  if (message.size() < kTileHeader) return false;
  const uint8_t* p = message.data();
  out.x = get_u16(p);
  out.y = get_u16(p + 2);
  out.w = get_u16(p + 4);
  out.h = get_u16(p + 6);
  out.full_width = get_u16(p + 8);
  out.full_height = get_u16(p + 10);
  if (message.size() != kTileHeader + size_t{out.w} * out.h * 4) return false;
  out.pixels = message.subspan(kTileHeader);
  return true;
}

bool FrameTiler::Pending::push() {
  const bool ok = !holding_ || sink_(*held_, true);
  std::swap(next_, held_);
  holding_ = true;
  return ok;
}

bool FrameTiler::Pending::end() {
  const bool ok = !holding_ || sink_(*held_, false);
  holding_ = false;
  return ok;
}

size_t FrameTiler::show_frame(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                              const FrameEventSink& on_event, const TileSink& on_tile) {
  const size_t len = bytes.size();
  const size_t stride = len / std::max<uint32_t>(height, 1);
  if (width == 0 || height == 0 || stride < size_t{width} * 4) return 0;
  std::lock_guard lock(mu_);
  const bool full = width != width_ || height != height_ || len != last_.size() || dropped_;
  dropped_ = false;
  if (full && on_event) on_event({{"ev", "display"}, {"width", width}, {"height", height}});
  size_t sent = 0;
  const uint8_t* now = bytes.data();
  Pending pending(on_tile, tile_, held_);
  const auto cell_changed = [&](uint32_t x, uint32_t y, uint32_t th) {
    if (full) return true;
    const uint32_t tw = std::min(kTileSize, width - x);
    for (uint32_t r = 0; r < th; ++r) {
      const size_t off = size_t{y + r} * stride + size_t{x} * 4;
      if (std::memcmp(now + off, last_.data() + off, size_t{tw} * 4) != 0) return true;
    }
    return false;
  };
  for (uint32_t y = 0; y < height; y += kTileSize) {
    const uint32_t th = std::min(kTileSize, height - y);
    for (uint32_t x = 0, end = 0; x < width; x = end) {
      // Changed cells side by side go as one rectangle: a whole changed row is one
      // message, which the page copies in one go.
      for (end = x; end < width && cell_changed(end, y, th); end += kTileSize) ++sent;
      if (end == x) {
        end += kTileSize;
        continue;
      }
      const uint32_t tw = std::min(end, width) - x;
      // Only what changed is copied: a small change costs no copy of the whole frame.
      uint8_t* keep = full ? nullptr : last_.data();
      if (on_tile) {
        encode_tile_keeping(pending.next(), now, len, stride, x, y, tw, th, width, height, keep);
        if (!pending.push()) dropped_ = true;
      } else if (keep != nullptr) {
        for (uint32_t r = 0; r < th; ++r) {
          const size_t off = size_t{y + r} * stride + size_t{x} * 4;
          std::memcpy(keep + off, now + off, size_t{tw} * 4);
        }
      }
    }
  }
  if (on_tile && !pending.end()) dropped_ = true;
  width_ = width;
  height_ = height;
  if (full) last_.assign(bytes.begin(), bytes.end());
  return sent;
}

size_t FrameTiler::show_again(const FrameEventSink& on_event, const TileSink& on_tile) {
  std::lock_guard lock(mu_);
  if (width_ == 0 || height_ == 0 || last_.empty() || !on_tile) return 0;
  dropped_ = false;
  if (on_event) on_event({{"ev", "display"}, {"width", width_}, {"height", height_}});
  const size_t stride = last_.size() / height_;
  size_t sent = 0;
  Pending pending(on_tile, tile_, held_);
  for (uint32_t y = 0; y < height_; y += kTileSize) {
    const uint32_t th = std::min(kTileSize, height_ - y);
    encode_tile_keeping(pending.next(), last_.data(), last_.size(), stride, 0, y, width_, th, width_, height_, nullptr);
    sent += (width_ + kTileSize - 1) / kTileSize;
    if (!pending.push()) dropped_ = true;
  }
  if (!pending.end()) dropped_ = true;
  return sent;
}

}  // namespace pellam_viewer
