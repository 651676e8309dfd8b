// The synchronised display list and the record of changed resolutions.

#include "server/display/display_service.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "server/core/queues.h"
#include "wyq_common/log.h"

namespace {

using namespace server::display_service;
using kestrel::common::Display;
using kestrel::common::PipeWireDisplay;
using kestrel::common::X11Display;

void reset_state(DisplayServiceState& state) {
  {
    auto& p = state.published;
    std::lock_guard lock(p.mu);
    p.displays.clear();
    p.is_published = false;
  }
  state.resolution_changes.set({});
}

Display x11(std::string name, int16_t x, int16_t y, uint16_t width, uint16_t height) {
  X11Display d;
  d.name = std::move(name);
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  return d;
}

bool is_published(DisplayServiceState& state) {
  auto& p = state.published;
  std::lock_guard lock(p.mu);
  return p.is_published;
}

void mark_published(DisplayServiceState& state) {
  auto& p = state.published;
  std::lock_guard lock(p.mu);
  p.is_published = true;
}

class DisplayService : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(display_state); }
  void TearDown() override { reset_state(display_state); }
  DisplayServiceState display_state;
};

TEST_F(DisplayService, X11MonitorsKeepNameGeometryAndTheirSizeAsOriginal) {
  record_resolution_change(display_state, "DP-1", {2560, 1440}, {1280, 720});
  const std::vector<Display> list{
      x11("HDMI-1", -1920, 0, 1920, 1080),
      x11("DP-1", 0, 120, 1280, 720),
      x11("", 32767, -32768, 65535, 1),
  };
  struct Want {
    std::string name;
    int32_t x, y, width, height, original_w, original_h;
  };
  const std::vector<Want> want{
      {"HDMI-1", -1920, 0, 1920, 1080, 1920, 1080},
      {"DP-1", 0, 120, 1280, 720, 2560, 1440},  // the size before the peer changed it
      {"", 32767, -32768, 65535, 1, 65535, 1},
  };
  const auto got = update_synced_displays(display_state, list);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].height, want[i].height);
    EXPECT_EQ(got[i].scale, 1.0);
    EXPECT_TRUE(got[i].online);
    EXPECT_FALSE(got[i].cursor_embedded);
    ASSERT_TRUE(got[i].original_resolution.has());
    EXPECT_EQ(got[i].original_resolution->width, want[i].original_w);
    EXPECT_EQ(got[i].original_resolution->height, want[i].original_h);
  }
  EXPECT_EQ(display_infos(display_state), got);
  EXPECT_FALSE(is_published(display_state));
}

TEST_F(DisplayService, PortalStreamsScaleOnlyWhenAsked) {
  struct Case {
    const char* what;
    PipeWireDisplay stream;
    bool scaling;
    int32_t width, height;
    double scale;
    int32_t original_w, original_h;
  };
  const std::vector<Case> cases{
      {"scaled twice", {.width = 1280, .height = 720, .res_width = 2560, .res_height = 1440}, true, 2560, 1440, 2.0,
       1280, 720},
      {"no scaling", {.width = 1280, .height = 720, .res_width = 2560, .res_height = 1440}, false, 2560, 1440, 1.0,
       2560, 1440},
      {"zero portal width", {.width = 0, .height = 0, .res_width = 800, .res_height = 600}, true, 800, 600, 1.0, 800,
       600},
      {"halves round away from zero", {.width = 2, .height = 2, .res_width = 4, .res_height = 3}, true, 4, 3, 2.0, 2,
       2},
      {"frame size keeps its low 32 bits", {.width = 0, .height = 0, .res_width = (1ULL << 32) + 5, .res_height = 7},
       true, 5, 7, 1.0, 5, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = convert_displays(display_state, {Display{c.stream}}, c.scaling);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "");
    EXPECT_EQ(got[0].width, c.width);
    EXPECT_EQ(got[0].height, c.height);
    EXPECT_EQ(got[0].scale, c.scale);
    EXPECT_EQ(got[0].original_resolution->width, c.original_w);
    EXPECT_EQ(got[0].original_resolution->height, c.original_h);
  }
}

TEST_F(DisplayService, TheListIsReplacedAndUnpublishedOnlyWhenItDiffers) {
  const std::vector<Display> one{x11("HDMI-1", 0, 0, 1920, 1080)};
  const std::vector<Display> moved{x11("HDMI-1", 10, 0, 1920, 1080)};
  const std::vector<Display> two{x11("HDMI-1", 0, 0, 1920, 1080), x11("DP-1", 0, 0, 800, 600)};
  struct Step {
    const char* what;
    const std::vector<Display>* list;
    bool published_after;
  };
  const std::vector<Step> steps{
      {"first list", &one, false}, {"same list", &one, true},  {"moved", &moved, false},
      {"one more", &two, false},   {"fewer", &one, false},     {"same again", &one, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    mark_published(display_state);
    const auto got = update_synced_displays(display_state, *s.list);
    EXPECT_EQ(is_published(display_state), s.published_after);
    EXPECT_EQ(display_infos(display_state), got);
  }

  // Only the scale differs.
  {
    auto& p = display_state.published;
    std::lock_guard lock(p.mu);
    p.displays[0].scale = 1.5;
    p.is_published = true;
  }
  update_synced_displays(display_state, one);
  EXPECT_FALSE(is_published(display_state));
  EXPECT_EQ(display_infos(display_state)[0].scale, 1.0);
}

// Two servers in one process: a list one publishes and a size its peers change
// stay that server's.
TEST_F(DisplayService, TwoServersKeepListsAndResolutionChangesOfTheirOwn) {
  DisplayServiceState other;
  record_resolution_change(display_state, "DP-1", {2560, 1440}, {1280, 720});
  update_synced_displays(display_state, {x11("DP-1", 0, 0, 1280, 720)});
  EXPECT_TRUE(display_infos(other).empty()) << "the other server published nothing";
  EXPECT_TRUE(other.resolution_changes.get().empty());
  update_synced_displays(other, {x11("DP-1", 0, 0, 1280, 720)});
  ASSERT_EQ(display_infos(other).size(), 1u);
  EXPECT_EQ(display_infos(other)[0].original_resolution->width, 1280) << "no peer of the other server resized it";
  EXPECT_EQ(display_infos(display_state)[0].original_resolution->width, 2560);
  restore_changed_resolutions(other);
  EXPECT_EQ(display_state.resolution_changes.get().size(), 1u) << "the other server restores nothing of this one's";
}

TEST_F(DisplayService, ResolutionChangesKeepTheFirstOriginalAndAreRestoredOnce) {
  platform_test::FakeRunner runner;
  runner.outputs["sh -c xrandr --query | tr -s ' '"] =
      "Screen 0: minimum 8 x 8, current 1280 x 720, maximum 32767 x 32767\n"
      "HDMI-1 connected primary 800x600+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
      " 1920x1080 60.00 +\n"
      " 800x600 60.00*\n";
  record_resolution_change(display_state, "HDMI-1", {1920, 1080}, {1280, 720});
  record_resolution_change(display_state, "HDMI-1", {1280, 720}, {800, 600});
  record_resolution_change(display_state, "DP-9", {1024, 768}, {640, 480});
  // A nameless display (a Wayland stream) cannot be restored by name: never recorded.
  record_resolution_change(display_state, "", {1920, 1080}, {800, 600});
  {
    const auto c = display_state.resolution_changes.get();
    EXPECT_FALSE(c.contains(""));
    const auto& hdmi = c.at("HDMI-1");
    EXPECT_EQ(hdmi.original, (ResolutionPair{1920, 1080}));
    EXPECT_EQ(hdmi.changed, (ResolutionPair{800, 600}));
  }

  wyq_common::log::Capture logs;
  restore_changed_resolutions(display_state);
  EXPECT_EQ(runner.started, std::vector<std::string>{"xrandr --output HDMI-1 --mode 1920x1080"});
  EXPECT_EQ(logs.count("Restore resolution of display 'HDMI-1' to (1920, 1080)"), 1u);
  // A display xrandr does not list fails alone; the others are still restored.
  EXPECT_EQ(logs.count("Failed to restore resolution of display 'DP-9' to (1024,768): Failed to find current "
                       "resolution for DP-9"),
            1u);
  { EXPECT_TRUE(display_state.resolution_changes.get().empty()); }
  restore_changed_resolutions(display_state);
  EXPECT_EQ(runner.started.size(), 1u);
}

TEST_F(DisplayService, TheSwitchNoticeDescribesOneSourceOrNothingPastTheEnd) {
  platform_test::FakeRunner runner;
  runner.outputs["sh -c xrandr --query | tr -s ' '"] =
      "Screen 0: minimum 8 x 8, current 1920 x 1080, maximum 32767 x 32767\n"
      "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
      " 1920x1080 60.00*+\n"
      " 1280x720 60.00\n";
  record_resolution_change(display_state, "HDMI-1", {2560, 1440}, {1920, 1080});
  update_synced_displays(display_state, {x11("HDMI-1", 0, 0, 1920, 1080), x11("", 1920, -40, 800, 600)});

  auto first = display_info_at(display_state, 0, std::nullopt, false);
  ASSERT_TRUE(first && first->has_misc() && first->misc().has_switch_display());
  const auto& sw = first->misc().switch_display();
  EXPECT_EQ(sw.display, 0);
  EXPECT_EQ(sw.width, 1920);
  EXPECT_EQ(sw.height, 1080);
  EXPECT_FALSE(sw.cursor_embedded);
  ASSERT_EQ(sw.resolutions->resolutions.size(), 2u);
  EXPECT_EQ(sw.resolutions->resolutions[1].width, 1280);
  EXPECT_EQ(sw.original_resolution->width, 2560);  // the size before the peer's change

  // A nameless display has no modes to list, and xrandr is not asked.
  runner.started.clear();
  auto second = display_info_at(display_state, 1, std::nullopt, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->misc().switch_display().display, 1);
  EXPECT_EQ(second->misc().switch_display().x, 1920);
  EXPECT_EQ(second->misc().switch_display().y, -40);
  EXPECT_TRUE(second->misc().switch_display().resolutions->resolutions.empty());

  EXPECT_FALSE(display_info_at(display_state, 2, std::nullopt, false));
  EXPECT_FALSE(display_info_at(display_state, 99, std::nullopt, true));  // no camera here

  // A given record is described whatever the lists hold; a camera whose
  // resolution cannot be read lists none.
  message::DisplayInfo given;
  given.width = 640;
  given.height = 480;
  auto camera = display_info_at(display_state, 7, given, true);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->misc().switch_display().display, 7);
  EXPECT_EQ(camera->misc().switch_display().width, 640);
  EXPECT_TRUE(camera->misc().switch_display().resolutions->resolutions.empty());
}

TEST_F(DisplayService, ThePointerBelongsToTheFirstDisplayThatHoldsIt) {
  auto info = [](int32_t x, int32_t y, int32_t w, int32_t h, double scale) {
    message::DisplayInfo d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.scale = scale;
    return d;
  };
  const std::vector<message::DisplayInfo> side_by_side{info(0, 0, 1920, 1080, 1.0), info(1920, 0, 1920, 1080, 1.0)};
  const std::vector<message::DisplayInfo> overlapping{info(0, 0, 1000, 1000, 1.0), info(500, 500, 1000, 1000, 1.0)};
  // Width and height in frame pixels, positions in logical units.
  const std::vector<message::DisplayInfo> scaled{info(0, 0, 3840, 2160, 2.0), info(1920, 0, 1920, 1080, 1.0)};
  struct Case {
    const char* what;
    const std::vector<message::DisplayInfo>* list;
    int32_t x, y;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases{
      {"inside the first", &side_by_side, 0, 0, 0},
      {"last pixel of the first", &side_by_side, 1919, 1079, 0},
      {"right edge belongs to the next", &side_by_side, 1920, 0, 1},
      {"bottom edge belongs to none", &side_by_side, 100, 1080, std::nullopt},
      {"left of everything", &side_by_side, -1, 10, std::nullopt},
      {"past everything", &side_by_side, 3840, 10, std::nullopt},
      {"overlap: the earlier wins", &overlapping, 700, 700, 0},
      {"only the later", &overlapping, 1200, 1200, 1},
      {"scaled: logical 1919 is inside", &scaled, 1919, 1079, 0},
      {"scaled: logical 1920 is the next", &scaled, 1920, 5, 1},
      {"far-off origin does not wrap", &side_by_side, INT32_MIN, INT32_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display_index_at(*c.list, c.x, c.y), c.want);
  }
  EXPECT_EQ(display_index_at({}, 0, 0), std::nullopt);
}

// Two monitors of 512 x 384 side by side: the viewer showing the second sends
// 257 for a point a quarter into it, which lies at 769 in the desktop.
TEST_F(DisplayService, APositionOnTheShownDisplaysCanvasMovesToItsPlaceInTheDesktop) {
  auto info = [](int32_t x, int32_t y, int32_t w, int32_t h) {
    message::DisplayInfo d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.scale = 1.0;
    return d;
  };
  const std::vector<message::DisplayInfo> two{info(0, 0, 512, 384), info(512, 0, 512, 384)};
  const std::vector<message::DisplayInfo> below{info(0, 0, 800, 600), info(100, 600, 1024, 768)};
  struct Case {
    const char* what;
    const std::vector<message::DisplayInfo>* list;
    size_t display;
    int32_t x, y, want_x, want_y;
  };
  const Case cases[] = {
      {"second monitor, canvas position", &two, 1, 257, 100, 769, 100},
      {"second monitor, its first pixel", &two, 1, 0, 0, 512, 0},
      {"second monitor, already a desktop position", &two, 1, 700, 100, 700, 100},
      {"first monitor stays", &two, 0, 257, 100, 257, 100},
      {"outside the canvas stays", &two, 1, 600, 500, 600, 500},
      {"no such display", &two, 5, 10, 10, 10, 10},
      {"below and to the right", &below, 1, 50, 20, 150, 620},
      {"inside both the canvas and the display: a desktop position", &below, 1, 200, 700, 200, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(desktop_point_on_display(*c.list, c.display, c.x, c.y), std::make_pair(c.want_x, c.want_y));
  }
}

// Time moves only by the service's own pauses; `on_sleep` scripts what happens
// between passes.
class PassClock final : public server::ThreadClock {
 public:
  Clock::time_point now() override { return now_; }
  void sleep_for(Clock::duration d) override {
    now_ += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

struct Peer {
  server::ConnId id;
  server::QueueReceiver main, video;
  server::ConnSubscriber subscriber() const { return {id, main.sender(), video.sender()}; }
  // The display lists that reached the peer, as (name, width) of each entry.
  std::vector<std::vector<std::pair<std::string, int32_t>>> lists() {
    std::vector<std::vector<std::pair<std::string, int32_t>>> out;
    while (auto item = main.try_pop()) {
      EXPECT_TRUE(item->message->has_peer_info());
      const auto& info = item->message->peer_info();
      EXPECT_EQ(info.current_display, 0);
      EXPECT_TRUE(info.username.empty());
      auto& list = out.emplace_back();
      for (const auto& d : info.displays) list.emplace_back(d.name, d.width);
    }
    EXPECT_FALSE(video.try_pop());
    return out;
  }
};

using Lists = std::vector<std::vector<std::pair<std::string, int32_t>>>;

TEST_F(DisplayService, ThePassesSendTheListOnlyWhenItChanged) {
  server::ConnServiceState state("display", true);
  Peer peer{1, {}, {}};
  state.subscribe(peer.subscriber());
  PassClock clock;
  std::vector<kestrel::common::IoResult<std::vector<Display>>> script{
      std::vector<Display>{x11("screen", 0, 0, 1920, 1080)},
      std::vector<Display>{x11("screen", 0, 0, 1920, 1080)},
      std::unexpected(wyq_common::IoError{}),
      std::vector<Display>{x11("screen", 0, 0, 1280, 720)},
      std::vector<Display>{x11("screen", 0, 0, 1280, 720)},
  };
  size_t pass = 0;
  int checks = 0;
  server::display_service::RunEnv env{.clock = &clock,
                                      .on_x11 = true,
                                      .server_role = true,
                                      .enumerate = [&] { return script[pass++]; },
                                      .layout_check = [&] { ++checks; }};
  clock.on_sleep = [&](int n) {
    if (n == static_cast<int>(script.size())) state.unsubscribe(peer.id);
  };
  wyq_common::log::Capture logs;
  EXPECT_TRUE(run(state, display_state, env));
  EXPECT_EQ(pass, script.size());
  EXPECT_EQ(peer.lists(), (Lists{{{"screen", 1920}}, {{"screen", 1280}}}));
  EXPECT_EQ(logs.count("Displays changed"), 2u);
  EXPECT_EQ(checks, 0);  // the layout check is for Wayland only
  EXPECT_EQ(clock.now() - (PassClock::Clock::time_point{} + std::chrono::hours(1)), 5 * kDisplayPassInterval);
}

TEST_F(DisplayService, ANewcomerBesideServedPeersRestartsTheRunAndBothGetTheList) {
  server::ConnServiceState state("display", true);
  Peer first{1, {}, {}}, second{2, {}, {}};
  PassClock clock;
  server::display_service::RunEnv env{.clock = &clock,
                                      .on_x11 = true,
                                      .server_role = false,
                                      .enumerate = [] { return std::vector<Display>{x11("screen", 0, 0, 1920, 1080)}; },
                                      .layout_check = {}};
  wyq_common::log::Capture logs;

  // Alone: the newcomer is served in the same run.
  state.subscribe(first.subscriber());
  clock.on_sleep = [&](int n) {
    if (n == 2) state.subscribe(second.subscriber());
  };
  auto r = run(state, display_state, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "new subscriber");
  EXPECT_EQ(logs.count("Call snapshot of display service"), 2u);
  EXPECT_EQ(first.lists(), (Lists{{{"screen", 1920}}}));
  EXPECT_TRUE(second.lists().empty());
  EXPECT_FALSE(is_published(display_state));

  // The next run sends to both, once.
  clock.on_sleep = [&](int n) {
    if (n == 4) {
      state.unsubscribe(first.id);
      state.unsubscribe(second.id);
    }
  };
  EXPECT_TRUE(run(state, display_state, env));
  EXPECT_EQ(first.lists(), (Lists{{{"screen", 1920}}}));
  EXPECT_EQ(second.lists(), (Lists{{{"screen", 1920}}}));

  // A newcomer with nobody served does not re-send a list already sent.
  Peer third{3, {}, {}};
  state.subscribe(third.subscriber());
  clock.on_sleep = [&](int n) {
    if (n == 6) state.unsubscribe(third.id);
  };
  EXPECT_TRUE(run(state, display_state, env));
  EXPECT_TRUE(third.lists().empty());
}

TEST_F(DisplayService, OnWaylandTheServerRoleEndsEachPassWithTheLayoutCheck) {
  struct Case {
    bool on_x11, server_role;
    int checks;
  };
  for (const auto& c : std::vector<Case>{{false, true, 3}, {false, false, 0}, {true, true, 0}}) {
    SCOPED_TRACE(testing::Message() << "x11 " << c.on_x11 << " server " << c.server_role);
    reset_state(display_state);
    server::ConnServiceState state("display", true);
    Peer peer{1, {}, {}};
    state.subscribe(peer.subscriber());
    // On Wayland the capture set-up fills the list.
    update_synced_displays(display_state, {Display{PipeWireDisplay{.width = 1920, .height = 1080, .res_width = 1920,
                                                                   .res_height = 1080}}});
    PassClock clock;
    int checks = 0;
    server::display_service::RunEnv env{.clock = &clock,
                                        .on_x11 = c.on_x11,
                                        .server_role = c.server_role,
                                        .enumerate = [] { return std::vector<Display>{}; },
                                        .layout_check = [&] { ++checks; }};
    clock.on_sleep = [&](int n) {
      if (n == 3) state.unsubscribe(peer.id);
    };
    EXPECT_TRUE(run(state, display_state, env));
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(peer.lists().size(), 1u);
  }
}

}  // namespace
