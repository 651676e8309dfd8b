// The heal's region tracking and pacing on pictures of a few tiles, at given times.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "server/video/heal_regions.h"

// A namespace of its own: the unity build may put other tests' helpers beside these.
namespace heal_regions_test {
namespace {

using server::video_service::HealRegions;
using Clock = HealRegions::Clock;
using std::chrono::milliseconds;
namespace codec = kestrel::common::codec;
constexpr uint32_t kTile = HealRegions::kTile;

// A 4x3-tile I420 picture; a tile's luma (or one chroma sample) can be set.
struct Picture {
  static constexpr size_t kW = 4 * kTile, kH = 3 * kTile;
  codec::EncodeInputFormat layout{kestrel::common::PixelFormat::I420, {kW, kW / 2, kW / 2}, kW, kH, kW * kH,
                                  kW * kH + kW * kH / 4};
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kW * kH * 3 / 2, 100);
  void paint(size_t col, size_t row, uint8_t v) {
    for (size_t y = row * kTile; y < (row + 1) * kTile; ++y)
      for (size_t x = col * kTile; x < (col + 1) * kTile; ++x) bytes[y * kW + x] = v;
  }
  void tint(size_t col, size_t row, uint8_t v) { bytes[layout.v_offset + (row * kTile / 2) * (kW / 2) + col * kTile / 2 + 3] = v; }
};

size_t index(size_t col, size_t row) { return row * 4 + col; }

std::vector<size_t> marked(const codec::HealRegion& r) {
  std::vector<size_t> out;
  for (size_t i = 0; i < r.cells.size(); ++i)
    if (r.cells[i]) out.push_back(i);
  return out;
}

// A minute of a desktop, in the steps of a 30 fps loop: `change(ms, picture)` says
// whether the picture changed at that time; a heal is sent whenever tiles are due.
// Returns the tiles of each heal, with its time.
struct Heal {
  milliseconds at;
  std::vector<size_t> tiles;
};
std::vector<Heal> simulate(milliseconds length, const std::function<bool(milliseconds, Picture&)>& change) {
  Picture pic;
  HealRegions regions(pic.layout);
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Heal> heals;
  (void)regions.note_picture(start, pic.bytes);
  for (milliseconds t{0}; t <= length; t += milliseconds(33)) {
    const auto now = start + t;
    if (change(t, pic)) {
      (void)regions.note_picture(now, pic.bytes);
      continue;
    }
    if (!regions.any_due(now)) continue;
    const auto due = regions.due(now);
    heals.push_back({t, marked(due)});
    regions.healed(due);
  }
  return heals;
}

// A counter painted into a tile at each multiple of `period` (ms), from `from` on.
bool tick(milliseconds t, Picture& pic, size_t tile_col, size_t tile_row, int period, int from = 0) {
  if (t.count() < from || (t.count() - from) % period >= 33) return false;
  pic.paint(tile_col, tile_row, static_cast<uint8_t>(t.count() / period % 200));
  return true;
}

TEST(HealRegions, AChangeIsDueOnceItHasStoodStillForHalfASecond) {
  Picture pic;
  HealRegions regions(pic.layout);
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(marked(regions.note_picture(t0, pic.bytes)).size(), 12u) << "the first picture changes every tile";
  EXPECT_FALSE(regions.any_due(t0 + milliseconds(499)));
  ASSERT_TRUE(regions.any_due(t0 + milliseconds(500)));
  regions.healed(regions.due(t0 + milliseconds(500)));
  EXPECT_TRUE(regions.all_healed());
  // One tile changes; only it is due, and a still screen then has nothing due.
  pic.paint(2, 1, 7);
  EXPECT_EQ(marked(regions.note_picture(t0 + milliseconds(800), pic.bytes)), std::vector<size_t>{index(2, 1)});
  EXPECT_FALSE(regions.any_due(t0 + milliseconds(1200)));
  EXPECT_EQ(marked(regions.due(t0 + milliseconds(1300))), std::vector<size_t>{index(2, 1)});
  regions.healed(regions.due(t0 + milliseconds(1300)));
  EXPECT_FALSE(regions.any_due(t0 + std::chrono::minutes(10)));
  // A change of a chroma sample alone is a change.
  pic.tint(3, 2, 9);
  EXPECT_EQ(marked(regions.note_picture(t0 + milliseconds(2000), pic.bytes)), std::vector<size_t>{index(3, 2)});
}

// A minute of each desktop: what is healed, and when.
TEST(HealRegions, ARegionThatStoodStillHealsWhileOthersChangeAndARecurringOneIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<bool(milliseconds, Picture&)> change;
    std::vector<Heal> heals;
  };
  const std::vector<size_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  auto all_but = [&](size_t skip) {
    std::vector<size_t> v;
    for (size_t i : all)
      if (i != skip) v.push_back(i);
    return v;
  };
  const std::vector<Case> cases = {
      {"a still screen: the first picture once", [](milliseconds, Picture&) { return false; }, {{milliseconds(528), all}}},
      // Healed after its first change (nothing told it recurs), never after its second.
      {"a clock ticking each second",
       [](milliseconds t, Picture& p) { return tick(t, p, 3, 2, 1000, 1000); },
       {{milliseconds(528), all}, {milliseconds(1551), {index(3, 2)}}}},
      {"the tens of a clock, every ten seconds",
       [](milliseconds t, Picture& p) { return tick(t, p, 2, 2, 10000, 10000); },
       {{milliseconds(528), all}, {milliseconds(10560), {index(2, 2)}}}},
      // Never still for the hold: the window that appeared beside it is healed alone.
      {"a progress line every 250 ms beside a window that appears",
       [](milliseconds t, Picture& p) {
         if (t == milliseconds(2013)) {
           p.paint(0, 0, 20), p.paint(1, 0, 20);
           return true;
         }
         return tick(t, p, 1, 1, 250);
       },
       {{milliseconds(561), all_but(index(1, 1))}, {milliseconds(2541), {index(0, 0), index(1, 0)}}}},
      // A window moved once more five seconds after its heal is healed as soon again;
      // moved every five seconds from then on, it waits ten.
      {"a window moved every five seconds",
       [](milliseconds t, Picture& p) { return tick(t, p, 0, 1, 5000, 5000); },
       {{milliseconds(528), all}, {milliseconds(5544), {index(0, 1)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto heals = simulate(milliseconds(60000), c.change);
    ASSERT_EQ(heals.size(), c.heals.size());
    for (size_t i = 0; i < heals.size(); ++i) {
      EXPECT_EQ(heals[i].at, c.heals[i].at) << "heal " << i;
      EXPECT_EQ(heals[i].tiles, c.heals[i].tiles) << "heal " << i;
    }
  }
}

// The changes of a picture the encoder put out nothing for come with the next one.
TEST(HealRegions, ChangesTheEncoderDidNotPutOutComeWithTheNextPicture) {
  Picture pic;
  HealRegions regions(pic.layout);
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  (void)regions.note_picture(t0, pic.bytes);
  regions.note_delivery(true);
  pic.paint(0, 0, 1);
  EXPECT_EQ(marked(regions.note_picture(t0 + milliseconds(33), pic.bytes)), std::vector<size_t>{index(0, 0)});
  regions.note_delivery(false);  // dropped by the rate control
  pic.paint(3, 0, 1);
  EXPECT_EQ(marked(regions.note_picture(t0 + milliseconds(66), pic.bytes)), (std::vector<size_t>{index(0, 0), index(3, 0)}));
  regions.note_delivery(true);
  pic.paint(3, 1, 1);
  EXPECT_EQ(marked(regions.note_picture(t0 + milliseconds(99), pic.bytes)), std::vector<size_t>{index(3, 1)});
}

}  // namespace
}  // namespace heal_regions_test
