// The window-focus step, the frame-rate target and the display-change notice.

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/core/service_thread.h"
#include "server/video/video_qos.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using namespace std::chrono_literals;

struct FakeConnection {
  QueueReceiver main, video;
  ConnSubscriber subscriber(ConnId id) const { return ConnSubscriber{id, main.sender(), video.sender()}; }
};

// ---- window focus ----

class FakeFocus final : public FocusProbe {
 public:
  std::vector<Rect> displays() override { return screens; }
  std::optional<Rect> active_window() override { return window; }
  std::vector<Rect> screens;
  std::optional<Rect> window;
};

TEST(WindowFocus, FollowsTheWindowAcrossDisplays) {
  auto state = std::make_shared<ConnServiceState>("window_focus", false);
  FakeConnection conn;
  state->subscribe(conn.subscriber(1));
  FakeFocus probe;
  probe.screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  int32_t last = 0;
  auto follows = [&]() -> std::vector<int32_t> {
    std::vector<int32_t> out;
    while (auto item = conn.main.try_pop()) out.push_back(item->message->misc().follow_current_display());
    return out;
  };
  struct Step {
    const char* name;
    std::optional<Rect> window;
    std::vector<int32_t> sent;
    int32_t last_after;
  };
  const Step steps[] = {
      {"first focus on display 0 sends nothing", Rect{100, 100, 200, 200}, {}, 0},
      {"moved to display 1", Rect{2000, 100, 400, 300}, {1}, 1},
      {"still on 1", Rect{2100, 200, 40, 40}, {}, 1},
      {"centre between the monitors", Rect{1900, 2000, 10, 10}, {}, 1},
      {"no active window", std::nullopt, {}, 1},
      {"back to 0", Rect{0, 0, 10, 10}, {0}, 0},
      {"centre exactly on the right edge of 0 is on 1", Rect{1910, 0, 20, 20}, {1}, 1},
  };
  for (const auto& s : steps) {
    probe.window = s.window;
    window_focus_step(*state, last, probe);
    EXPECT_EQ(follows(), s.sent) << s.name;
    EXPECT_EQ(last, s.last_after) << s.name;
  }
  // After a reset the first focus seen is only recorded.
  last = kNoFocusDisplay;
  probe.window = Rect{2000, 0, 10, 10};
  window_focus_step(*state, last, probe);
  EXPECT_TRUE(follows().empty());
  EXPECT_EQ(last, 1);
  // One display: nothing whatever the window.
  probe.screens.resize(1);
  probe.window = Rect{0, 0, 10, 10};
  window_focus_step(*state, last, probe);
  EXPECT_TRUE(follows().empty());
  EXPECT_EQ(last, 1);
}

// ---- frame-rate target ----

TEST(VideoQoS, RefreshFps) {
  const auto now = SteadyClock::time_point{} + 10h;
  const auto old = now - 5s;
  struct Case {
    const char* name;
    std::vector<QosUser> users;
    uint32_t fps;
  };
  const Case cases[] = {
      {"no users", {}, 15},
      {"one plain user without a measured rate", {QosUser{.opened_at = old}}, 15},
      {"measured 60, asks 30", {QosUser{.auto_fps = 60, .opened_at = old}}, 30},
      {"rates 50 and 24 with limits 40",
       {QosUser{.custom_fps = 50, .auto_fps = 40, .opened_at = old},
        QosUser{.custom_fps = 24, .auto_fps = 40, .opened_at = old}},
       24},
      {"limit 0", {QosUser{.auto_fps = 0, .opened_at = old}}, 1},
      {"custom 200 clamps to 120", {QosUser{.custom_fps = 200, .auto_fps = 200, .opened_at = old}}, 120},
      {"custom 0 becomes 1", {QosUser{.custom_fps = 0, .auto_fps = 60, .opened_at = old}}, 1},
      {"peer rate above custom is ignored",
       {QosUser{.custom_fps = 20, .peer_auto_fps = 25, .auto_fps = 60, .opened_at = old}},
       20},
      {"peer rate below default wins", {QosUser{.peer_auto_fps = 12, .auto_fps = 60, .opened_at = old}}, 12},
      {"peer rate replaces custom 0",
       {QosUser{.custom_fps = 0, .peer_auto_fps = 40, .auto_fps = 60, .opened_at = old}},
       40},
      {"young connection caps at 15",
       {QosUser{.auto_fps = 60, .opened_at = old}, QosUser{.auto_fps = 60, .opened_at = now - 500ms}},
       15},
      {"one second old no longer matters", {QosUser{.auto_fps = 60, .opened_at = now - 1s}}, 30},
      {"a mark in the future counts as young", {QosUser{.auto_fps = 60, .opened_at = now + 1s}}, 15},
  };
  for (const auto& c : cases) {
    VideoQoS qos;
    ConnId id = 1;
    for (const auto& u : c.users) qos.users[id++] = u;
    EXPECT_EQ(qos.refresh_fps(now), c.fps) << c.name;
    EXPECT_EQ(qos.fps, c.fps) << c.name;
  }
}

}  // namespace

namespace {

using namespace server;

message::DisplayInfo info(const Rect& r) {
  message::DisplayInfo d;
  d.x = r.x;
  d.y = r.y;
  d.width = r.width;
  d.height = r.height;
  return d;
}

class FakeDisplays final : public DisplayList {
 public:
  bool is_x11() override { return x11; }
  void reread() override {
    ++enumerations;
    if (!fresh) return;
    list.clear();
    for (const auto& r : *fresh) list.push_back(info(r));
  }
  std::vector<message::DisplayInfo> synced() override {
    ++reads;
    return list;
  }
  std::optional<message::Message> switch_notice(int32_t index, const message::DisplayInfo&) override {
    if (!notice) return std::nullopt;
    message::Message m;
    m.mut_misc().mut_switch_display().display = index;
    return m;
  }
  bool x11 = true;
  bool notice = true;
  std::optional<std::vector<Rect>> fresh;
  std::vector<message::DisplayInfo> list;
  int enumerations = 0;
  int reads = 0;
};

TEST(DisplayChange, NoticeAndRestartOnlyWhenTheCapturedDisplayChanged) {
  const Rect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 1024};
  struct Case {
    const char* name;
    bool x11, reread, notice;
    std::optional<std::vector<Rect>> fresh;
    std::vector<Rect> list;
    CapturerDisplay seen;
    bool switched;
  };
  const Case cases[] = {
      {"unchanged", true, false, true, std::nullopt, {a, b}, {1, b, 2}, false},
      {"geometry changed", true, false, true, std::nullopt, {a, {1920, 0, 1920, 1080}}, {1, b, 2}, true},
      {"only the count changed", true, false, true, std::nullopt, {a, b}, {0, a, 1}, true},
      {"index beyond the list", true, false, true, std::nullopt, {a}, {1, b, 2}, false},
      {"re-read finds the change", true, true, true, std::vector<Rect>{a}, {a, b}, {0, a, 2}, true},
      {"failed re-read compares the old list", true, true, true, std::nullopt, {a, b}, {0, a, 2}, false},
      {"no notice for the display", true, false, false, std::nullopt, {b}, {0, a, 1}, false},
      {"Wayland never", false, true, true, std::vector<Rect>{b}, {a}, {0, b, 2}, false},
  };
  for (const auto& c : cases) {
    ConnServiceState state("monitor1", true);
    QueueReceiver main, served_video, waiting_video;
    state.subscribe(ConnSubscriber{1, main.sender(), served_video.sender()});
    state.promote_new_subscribers();
    state.subscribe(ConnSubscriber{2, main.sender(), waiting_video.sender()});
    FakeDisplays d;
    d.x11 = c.x11;
    d.notice = c.notice;
    d.fresh = c.fresh;
    for (const auto& r : c.list) d.list.push_back(info(r));
    auto r = notify_display_changed(state, 1, c.seen, c.reread, d);
    EXPECT_EQ(!r, c.switched) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, "SWITCH") << c.name;
    }
    // The switch travels on the video queue, to the waiting viewer too, which is then served.
    EXPECT_EQ(served_video.size(), c.switched ? 1u : 0u) << c.name;
    EXPECT_EQ(waiting_video.size(), c.switched ? 1u : 0u) << c.name;
    EXPECT_EQ(state.has_new_subscribers(), !c.switched) << c.name;
    EXPECT_EQ(main.size(), 0u) << c.name;
    if (!c.x11) {
      EXPECT_EQ(d.reads + d.enumerations, 0) << c.name;
    }
  }
}

}  // namespace
