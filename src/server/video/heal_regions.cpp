#include "server/video/heal_regions.h"

#include <algorithm>
#include <cstring>

namespace server::video_service {

namespace codec = kestrel::common::codec;

HealRegions::HealRegions(const codec::EncodeInputFormat& layout) : layout_(layout) {
  cols_ = static_cast<uint32_t>((layout.width + kTile - 1) / kTile);
  rows_ = static_cast<uint32_t>((layout.height + kTile - 1) / kTile);
  tiles_.resize(size_t{cols_} * rows_);
  changes_ = empty_region();
  undelivered_.assign(tiles_.size(), 0);
}

codec::HealRegion HealRegions::empty_region() const {
  codec::HealRegion r;
  r.cell = kTile;
  r.cols = cols_;
  r.rows = rows_;
  r.cells.assign(size_t{cols_} * rows_, 0);
  return r;
}

void HealRegions::change(Tile& tile, Clock::time_point now) {
  std::optional<Clock::duration> gap;
  if (tile.changed_at) gap = now - *tile.changed_at;
  // A tile that keeps changing at short intervals waits for twice its interval;
  // one change after a quiet spell is healed half a second later.
  if (gap && tile.last_gap && *gap < kRecurring && *tile.last_gap < kRecurring) {
    tile.hold = std::clamp<Clock::duration>(2 * *gap, kHold, kLongestHold);
  } else {
    tile.hold = kHold;
  }
  tile.last_gap = gap;
  tile.changed_at = now;
  tile.dirty = true;
}

void HealRegions::compare(std::span<const uint8_t> picture, std::vector<uint8_t>& changed) {
  if (layout_.stride.empty()) return;
  const bool i444 = layout_.pixfmt == kestrel::common::PixelFormat::I444;
  const size_t offsets[3] = {0, layout_.u_offset, layout_.v_offset};
  for (int p = 0; p < 3; ++p) {
    const size_t shift = p > 0 && !i444 ? 1 : 0;
    const size_t width = (layout_.width + shift) >> shift, height = (layout_.height + shift) >> shift;
    const size_t tile = kTile >> shift;
    const size_t stride = layout_.stride[std::min<size_t>(p, layout_.stride.size() - 1)];
    for (size_t y = 0; y < height; ++y) {
      const size_t at = offsets[p] + y * stride;
      if (at + width > picture.size() || at + width > kept_.size()) return;
      const uint8_t* now = picture.data() + at;
      uint8_t* was = kept_.data() + at;
      // Most rows are as they were, and one comparison of the row settles them.
      if (std::memcmp(now, was, width) == 0) continue;
      for (size_t x = 0; x < width; x += tile) {
        const size_t n = std::min(tile, width - x);
        if (std::memcmp(now + x, was + x, n) == 0) continue;
        std::memcpy(was + x, now + x, n);
        changed[(y / tile) * cols_ + x / tile] = 1;
      }
    }
  }
}

const codec::HealRegion& HealRegions::note_picture(Clock::time_point now, std::span<const uint8_t> picture) {
  std::vector<uint8_t> changed(tiles_.size(), 0);
  if (kept_.size() != picture.size()) {
    kept_.assign(picture.begin(), picture.end());
    std::fill(changed.begin(), changed.end(), 1);
  } else {
    compare(picture, changed);
  }
  for (size_t i = 0; i < tiles_.size(); ++i) {
    if (changed[i]) change(tiles_[i], now);
    changes_.cells[i] = changed[i] | undelivered_[i];
  }
  return changes_;
}

void HealRegions::note_delivery(bool delivered) {
  if (delivered) {
    std::fill(undelivered_.begin(), undelivered_.end(), 0);
  } else {
    undelivered_ = changes_.cells;
  }
}

codec::HealRegion HealRegions::due(Clock::time_point now) const {
  codec::HealRegion r = empty_region();
  if (!any_due(now)) return r;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const Tile& t = tiles_[i];
    r.cells[i] = t.dirty && t.changed_at && (now - *t.changed_at) * 100 >= t.hold * kBatchPercent ? 1 : 0;
  }
  return r;
}

codec::HealRegion HealRegions::dirty() const {
  codec::HealRegion r = empty_region();
  for (size_t i = 0; i < tiles_.size(); ++i) r.cells[i] = tiles_[i].dirty ? 1 : 0;
  return r;
}

bool HealRegions::any_due(Clock::time_point now) const {
  return std::any_of(tiles_.begin(), tiles_.end(),
                     [&](const Tile& t) { return t.dirty && t.changed_at && now - *t.changed_at >= t.hold; });
}

void HealRegions::healed(const codec::HealRegion& region) {
  for (size_t i = 0; i < tiles_.size() && i < region.cells.size(); ++i) {
    if (region.cells[i]) tiles_[i].dirty = false;
  }
}

bool HealRegions::all_healed() const {
  return std::none_of(tiles_.begin(), tiles_.end(), [](const Tile& t) { return t.dirty; });
}

}  // namespace server::video_service
