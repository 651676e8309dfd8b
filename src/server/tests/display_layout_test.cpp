// The Wayland layout records and the desktop-layout check, on a scripted clock,
// scripted compositor outputs and a scripted mouse-range update.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/display/display_layout.h"
#include "wyq_common/log.h"

namespace {

using namespace server::display_service;
using namespace std::chrono_literals;
using kestrel::wayland::display::WaylandDisplayInfo;
using Outputs = std::vector<WaylandDisplayInfo>;

WaylandDisplayInfo output(std::string name, int32_t x, int32_t y, int32_t w, int32_t h) {
  WaylandDisplayInfo o;
  o.name = std::move(name);
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.logical_size = std::make_pair(w, h);
  return o;
}

void reset_records(LayoutRecords& records) {
  {
    auto& c = records.desktop_rect;
    std::lock_guard lock(c.mu);
    c.last_check.reset();
    c.rect.reset();
  }
  {
    auto& c = records.layouts;
    std::lock_guard lock(c.mu);
    c.capture_layout.clear();
    c.current_layout.clear();
  }
  records.remap_active.store(false);
}

std::optional<DesktopRect> cached_rect(LayoutRecords& records) {
  auto& c = records.desktop_rect;
  std::lock_guard lock(c.mu);
  return c.rect;
}

std::vector<DisplayGeometry> current_layout(LayoutRecords& records) {
  auto& c = records.layouts;
  std::lock_guard lock(c.mu);
  return c.current_layout;
}

// The check's world: time moves only when the test says, outputs are what the
// test lists, and the update answers as told (or never).
struct World {
  LayoutClock::time_point now = LayoutClock::time_point{} + 1h;
  wyq_common::Result<Outputs> outputs = Outputs{};
  enum class Answer { Ok, Fail, Never } answer = Answer::Ok;
  std::vector<DesktopRect> updates;
  int listings = 0;

  LayoutCheckEnv env() {
    return {.now = [this] { return now; },
            .outputs =
                [this] {
                  ++listings;
                  return outputs;
                },
            .update = [this](DesktopRect r) -> asio::awaitable<wyq_common::Result<void>> {
              updates.push_back(r);
              if (answer == Answer::Fail) co_return wyq_common::make_error("control channel closed");
              if (answer == Answer::Never) {
                asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
              }
              co_return wyq_common::Result<void>{};
            },
            .limit = 20ms};
  }
};

class DisplayLayout : public ::testing::Test {
 protected:
  void SetUp() override { reset_records(layouts); }
  void TearDown() override { reset_records(layouts); }
  LayoutRecords layouts;
};

const Outputs kSideBySide{output("DP-1", 0, 0, 1920, 1080), output("HDMI-1", 1920, 0, 1920, 1080)};
// Same bounding rectangle, the two outputs swapped.
const Outputs kSwapped{output("DP-1", 1920, 0, 1920, 1080), output("HDMI-1", 0, 0, 1920, 1080)};
const DesktopRect kSideBySideRect{0, 3840, 0, 1080};

TEST_F(DisplayLayout, TheCheckSetsTheRemapOnlyForAMovedLayoutWithTheRightRange) {
  struct Case {
    const char* what;
    Outputs captured;            // empty: capture not started
    std::optional<DesktopRect> range;  // the range the mouse already has
    Outputs outputs;
    World::Answer answer;
    bool remap;
    size_t updates;
    std::optional<DesktopRect> range_after;
  };
  const std::vector<Case> cases{
      {"moved within the same rectangle: no uinput contact", kSideBySide, kSideBySideRect, kSwapped,
       World::Answer::Ok, true, 0, kSideBySideRect},
      {"unchanged layout", kSideBySide, kSideBySideRect, kSideBySide, World::Answer::Ok, false, 0, kSideBySideRect},
      {"capture not started", {}, kSideBySideRect, kSwapped, World::Answer::Ok, false, 0, kSideBySideRect},
      {"new rectangle, range updated", {output("DP-1", 0, 0, 1920, 1080)}, DesktopRect{0, 1920, 0, 1080},
       kSideBySide, World::Answer::Ok, true, 1, kSideBySideRect},
      {"first check sets the range", kSideBySide, std::nullopt, kSideBySide, World::Answer::Ok, false, 1,
       kSideBySideRect},
      {"update fails: range kept, no remap", {output("DP-1", 0, 0, 1920, 1080)}, DesktopRect{0, 1920, 0, 1080},
       kSideBySide, World::Answer::Fail, false, 1, DesktopRect{0, 1920, 0, 1080}},
      {"update never answers: time-out", {output("DP-1", 0, 0, 1920, 1080)}, std::nullopt, kSideBySide,
       World::Answer::Never, false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_records(layouts);
    if (!c.captured.empty()) {
      record_capture_layout(layouts, kestrel::wayland::display::collect_display_geometry(c.captured));
    }
    if (c.range) store_desktop_rect(layouts, *c.range);
    World world;
    world.outputs = c.outputs;
    world.answer = c.answer;
    wyq_common::log::Capture logs;
    check_desktop_layout(layouts, world.env());
    EXPECT_EQ(layouts.remap_active.load(), c.remap);
    ASSERT_EQ(world.updates.size(), c.updates);
    if (c.updates) {
      EXPECT_EQ(world.updates[0], kSideBySideRect);
    }
    EXPECT_EQ(cached_rect(layouts), c.range_after);
    EXPECT_EQ(current_layout(layouts), kestrel::wayland::display::collect_display_geometry(c.outputs));
    const size_t failures = c.answer == World::Answer::Ok ? 0 : 1;
    EXPECT_EQ(logs.count_containing("Failed to update mouse resolution: "), failures);
    if (c.answer == World::Answer::Never) {
      EXPECT_EQ(logs.count("Failed to update mouse resolution: deadline has elapsed"), 1u);
    }
    if (c.updates) {
      EXPECT_EQ(logs.count("desktop layout changed, update mouse resolution: (0, 3840), (0, 1080)"), 1u);
    }
  }
}

TEST_F(DisplayLayout, ChecksAreAtLeastOneAndAHalfSecondsApart) {
  World world;
  world.outputs = kSideBySide;
  struct Step {
    const char* what;
    LayoutClock::duration advance;
    int listings_after;
  };
  const std::vector<Step> steps{
      {"first check", 0ms, 1},
      {"1.4 s later: skipped", 1400ms, 1},
      {"1.5 s after the first", 100ms, 2},
      {"clock went back: skipped", -10s, 2},
      {"far later", 20s, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    world.now += s.advance;
    check_desktop_layout(layouts, world.env());
    EXPECT_EQ(world.listings, s.listings_after);
  }
}

TEST_F(DisplayLayout, FailedOrEmptyListingsStoreOnlyTheCheckTime) {
  record_capture_layout(layouts, kestrel::wayland::display::collect_display_geometry(kSideBySide));
  layouts.remap_active.store(true);
  World world;

  // No outputs at all: the remap keeps its value.
  check_desktop_layout(layouts, world.env());
  EXPECT_TRUE(layouts.remap_active.load());
  EXPECT_TRUE(current_layout(layouts).empty());
  EXPECT_EQ(cached_rect(layouts), std::nullopt);
  EXPECT_TRUE(world.updates.empty());

  world.outputs = wyq_common::make_error("compositor gone");
  world.now += 2s;
  wyq_common::log::Capture logs;
  check_desktop_layout(layouts, world.env());
  EXPECT_EQ(logs.count("Failed to get wayland displays: compositor gone"), 1u);
  EXPECT_TRUE(layouts.remap_active.load());
  EXPECT_TRUE(world.updates.empty());

  // The failed attempt counts: the retry waits its 1.5 s.
  world.outputs = kSwapped;
  world.now += 1s;
  check_desktop_layout(layouts, world.env());
  EXPECT_EQ(world.listings, 2);
  world.now += 500ms;
  check_desktop_layout(layouts, world.env());
  EXPECT_EQ(world.updates.size(), 1u);
  EXPECT_TRUE(layouts.remap_active.load());
}

// Two servers in one process: one's capture layout, range and remap are not the other's.
TEST_F(DisplayLayout, TwoServersKeepLayoutRecordsOfTheirOwn) {
  LayoutRecords other;
  record_capture_layout(layouts, kestrel::wayland::display::collect_display_geometry(kSideBySide));
  store_desktop_rect(layouts, kSideBySideRect);
  World world;
  world.outputs = kSwapped;
  check_desktop_layout(layouts, world.env());
  ASSERT_TRUE(layouts.remap_active.load());
  EXPECT_FALSE(other.remap_active.load()) << "the other server remaps nothing";
  EXPECT_TRUE(current_layout(other).empty());
  EXPECT_EQ(cached_rect(other), std::nullopt);
  record_capture_layout(other, kestrel::wayland::display::collect_display_geometry(kSwapped));
  EXPECT_TRUE(layouts.remap_active.load()) << "the other server's new capture leaves this one's remap";
  EXPECT_FALSE(current_layout(layouts).empty());
}

TEST_F(DisplayLayout, ANewCaptureStopsTheRemapAtOnce) {
  record_capture_layout(layouts, kestrel::wayland::display::collect_display_geometry(kSideBySide));
  store_desktop_rect(layouts, kSideBySideRect);
  World world;
  world.outputs = kSwapped;
  check_desktop_layout(layouts, world.env());
  ASSERT_TRUE(layouts.remap_active.load());
  ASSERT_FALSE(current_layout(layouts).empty());

  record_capture_layout(layouts, kestrel::wayland::display::collect_display_geometry(kSwapped));
  EXPECT_FALSE(layouts.remap_active.load());
  EXPECT_TRUE(current_layout(layouts).empty());
}

TEST_F(DisplayLayout, TheStartUpRangeIsTheDesktopRectangleOnceConfirmed) {
  struct Case {
    const char* what;
    wyq_common::Result<Outputs> outputs;
    World::Answer answer;
    std::optional<DesktopRect> stored;
    size_t updates;
  };
  const std::vector<Case> cases{
      {"two outputs", kSideBySide, World::Answer::Ok, kSideBySideRect, 1},
      {"a rotated output", Outputs{[] {
         auto o = output("DP-1", 0, 0, 2560, 1440);
         o.transform = 90;
         o.logical_size.reset();
         return o;
       }()},
       World::Answer::Ok, DesktopRect{0, 1440, 0, 2560}, 1},
      {"refresh not confirmed", kSideBySide, World::Answer::Fail, std::nullopt, 1},
      {"no outputs", Outputs{}, World::Answer::Ok, std::nullopt, 0},
      {"no compositor", wyq_common::make_error("no wayland"), World::Answer::Ok, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_records(layouts);
    World world;
    world.outputs = c.outputs;
    world.answer = c.answer;
    auto r = sync_startup_mouse_range(layouts, world.env());
    EXPECT_EQ(r.has_value(), c.stored.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.stored);
    }
    EXPECT_EQ(cached_rect(layouts), c.stored);
    EXPECT_EQ(world.updates.size(), c.updates);
  }
}

}  // namespace
