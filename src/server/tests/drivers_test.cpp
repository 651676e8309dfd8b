// The service drivers on a clock the test drives, the window-focus step and the
// frame-rate target.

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
using Clock = ThreadClock::Clock;

// Time moves only by the driver's sleeps and the loop's own advances.
class FakeClock final : public ThreadClock {
 public:
  Clock::time_point now() override { return now_; }
  void sleep_for(Clock::duration d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now_ += d;
    if (on_sleep) on_sleep();
  }
  void advance(Clock::duration d) { now_ += d; }
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;

 private:
  Clock::time_point now_ = Clock::time_point{} + 1h;
};

struct FakeConnection {
  QueueReceiver main, video;
  ConnSubscriber subscriber(ConnId id) const { return ConnSubscriber{id, main.sender(), video.sender()}; }
};

std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> v) {
  std::vector<std::chrono::milliseconds> out;
  for (int x : v) out.emplace_back(x);
  return out;
}

// Runs the restarting driver over loops that each take `lengths[i]` and end with
// `errors[i]` ("capture failed" when not given), then ends the service.
std::vector<std::chrono::milliseconds> failure_pauses(std::vector<Clock::duration> lengths,
                                                      std::vector<std::string> errors = {}) {
  auto state = std::make_shared<ConnServiceState>("monitor0", true);
  FakeConnection conn;
  state->subscribe(conn.subscriber(1));
  FakeClock clock;
  size_t runs = 0;
  run_video_service_thread(
      state,
      [&](std::shared_ptr<ConnServiceState> s) -> wyq_common::Result<void> {
        clock.advance(lengths[runs]);
        const std::string error = runs < errors.size() ? errors[runs] : "capture failed";
        if (++runs == lengths.size()) s->join();
        return wyq_common::make_error(error);
      },
      clock);
  return clock.sleeps;
}

TEST(RestartingDriver, FailurePausesDoubleUpToOneSecondAndResetAfterALongRun) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> lengths;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const Case cases[] = {
      {"seven quick failures",
       {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms},
       ms({60, 30, 120, 30, 240, 30, 480, 30, 960, 30, 1000, 30, 1000, 30})},
      {"a long run brings the pause back", {0ms, 0ms, 1500ms}, ms({60, 30, 120, 30, 30, 30})},
      {"exactly one second counts as short", {0ms, 1000ms}, ms({60, 30, 120, 30})},
      {"one nanosecond more counts as long", {0ms, 1000ms + 1ns}, ms({60, 30, 30, 30})},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_pauses(c.lengths), c.sleeps) << c.name;
}

// A service that fails the same way again and again (audio without a sound
// server) backs off to 30 s and says so once; a new error is logged again.
TEST(RestartingDriver, AServiceThatKeepsFailingBacksOffAndLogsOnce) {
  wyq_common::log::Capture logs;
  auto state = std::make_shared<ConnServiceState>("audio", true);
  FakeConnection conn;
  state->subscribe(conn.subscriber(1));
  FakeClock clock;
  size_t runs = 0;
  run_video_service_thread(
      state,
      [&](std::shared_ptr<ConnServiceState> s) -> wyq_common::Result<void> {
        if (++runs == 14) s->join();
        return wyq_common::make_error(runs == 12 ? "other" : "reset by the peer");
      },
      clock, FailureBackoff{30000ms, true});
  std::vector<std::chrono::milliseconds> failure_pauses;
  for (size_t i = 0; i < clock.sleeps.size(); i += 2) failure_pauses.push_back(clock.sleeps[i]);
  EXPECT_EQ(failure_pauses, ms({60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 30000, 30000, 30000, 30000, 30000}));
  // Over 19 minutes of failures that is under 50 retries, where a one-second cap made over 1100.
  EXPECT_EQ(logs.count("Error of audio service: reset by the peer"), 2u);
  EXPECT_EQ(logs.count("Error of audio service: other"), 1u);
  EXPECT_EQ(logs.count("The audio service retries with pauses growing up to 30 s while this error lasts"), 3u);
}

// A switch starts the next run at once and ends the backoff; only switches that
// come back to back within 100 ms get the first pause.
TEST(RestartingDriver, ASwitchStartsTheNextRunAtOnce) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> lengths;
    std::vector<std::string> errors;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const Case cases[] = {
      {"one switch", {0ms, 0ms}, {"SWITCH"}, ms({60, 30})},
      {"quick switches back to back", {0ms, 0ms, 0ms, 0ms}, {"SWITCH", "SWITCH", "SWITCH"}, ms({30, 30, 60, 30})},
      {"a longer run between", {0ms, 150ms, 0ms, 0ms}, {"SWITCH", "SWITCH", "SWITCH"}, ms({60, 30})},
      {"a switch ends the backoff", {0ms, 0ms, 0ms, 0ms}, {"x", "x", "SWITCH"}, ms({60, 30, 120, 30, 60, 30})},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_pauses(c.lengths, c.errors), c.sleeps) << c.name;
}

TEST(RestartingDriver, WorksOnlyWithSubscribersAndLogsItsPasses) {
  wyq_common::log::Capture logs;
  auto state = std::make_shared<ConnServiceState>("monitor2", true);
  FakeClock clock;
  int runs = 0;
  FakeConnection conn;
  clock.on_sleep = [&] {
    // Third idle pass: a viewer arrives; after its run, the service ends.
    if (clock.sleeps.size() == 3) state->subscribe(conn.subscriber(1));
    if (runs == 1) state->join();
  };
  run_video_service_thread(
      state,
      [&](std::shared_ptr<ConnServiceState>) -> wyq_common::Result<void> {
        ++runs;
        return {};
      },
      clock);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.sleeps, ms({30, 30, 30, 30}));  // a successful run keeps the pass pause only
  EXPECT_EQ(logs.count("Enter monitor2 service inner loop"), 1u);
  EXPECT_EQ(logs.count("Exit monitor2 service inner loop"), 1u);
  EXPECT_EQ(logs.count("Service monitor2 exit"), 1u);
}

// The last viewer leaves and the next subscribes after the run's last look, as
// when a viewer reconnects: its run starts without the idle pass (it waited 30 ms).
// A subscription the run saw itself leaves the pass in place.
TEST(RestartingDriver, AViewerWhoSubscribesAsTheRunEndsIsServedAtOnce) {
  struct Case {
    const char* name;
    bool newcomer;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // The last pass is the one after the second run, which ends the service.
  const Case cases[] = {{"a newcomer after the last look", true, ms({30})},
                        {"the same viewer still there", false, ms({30, 30})}};
  for (const auto& c : cases) {
    auto state = std::make_shared<ConnServiceState>("monitor0", true);
    FakeConnection conn;
    state->subscribe(conn.subscriber(1));
    FakeClock clock;
    int runs = 0;
    run_video_service_thread(
        state,
        [&](std::shared_ptr<ConnServiceState> s) -> wyq_common::Result<void> {
          if (++runs == 2) {
            s->join();
          } else if (c.newcomer) {
            s->unsubscribe(1);
            s->subscribe(conn.subscriber(2));
          }
          return {};
        },
        clock);
    EXPECT_EQ(runs, 2) << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
  }
}

// Viewers who join one after another, each a switch of a short run: none waits
// the pause that keeps switches without a newcomer from spinning.
TEST(RestartingDriver, SwitchesForViewersWhoJoinWaitNoPause) {
  auto state = std::make_shared<ConnServiceState>("monitor0", true);
  FakeConnection conn;
  state->subscribe(conn.subscriber(1));
  FakeClock clock;
  int runs = 0;
  run_video_service_thread(
      state,
      [&](std::shared_ptr<ConnServiceState> s) -> wyq_common::Result<void> {
        if (++runs == 4) {
          s->join();
          return {};
        }
        s->subscribe(conn.subscriber(static_cast<ConnId>(runs + 1)));
        return wyq_common::make_error("SWITCH");
      },
      clock);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(clock.sleeps, ms({30}));  // the pass after the last run only
}

// An idle pass on real time waits half a minute here: only a subscription or the
// end can finish it within the test's ten seconds.
TEST(RestartingDriver, IdlePassEndsAtASubscriptionOrTheEnd) {
  struct Case {
    const char* name;
    std::function<void(ConnServiceState&, ConnId)> poke;
  };
  FakeConnection conn;
  const Case cases[] = {
      {"a connection subscribes", [&](ConnServiceState& s, ConnId id) { s.subscribe(conn.subscriber(id)); }},
      {"the service ends", [](ConnServiceState& s, ConnId) { s.join(); }},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<ConnServiceState>("monitor0", true);
    std::atomic<bool> woken = false;
    std::thread idle([&] {
      steady_thread_clock().idle_for(30s, *state);
      woken = true;
    });
    // Poked again until it wakes: a poke before the wait began is not seen by it.
    ConnId id = 0;
    for (const auto until = Clock::now() + 10s; !woken && Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      c.poke(*state, ++id);
    }
    EXPECT_TRUE(woken) << c.name;
    if (!woken) state->join();
    idle.join();
  }
}

TEST(PeriodicDriver, KeepsASteadyRateAndResetsWhenTheLastSubscriberLeaves) {
  auto state = std::make_shared<ConnServiceState>("window_focus", false);
  FakeClock clock;
  FakeConnection conn;
  std::vector<std::string> events;
  int pass = 0;
  PeriodicStep step{[&] {
                      events.push_back("run");
                      // The second step overruns the interval: the next follows at once.
                      clock.advance(events.size() == 2 ? 50ms : 10ms);
                    },
                    [&] { events.push_back("reset"); }};
  clock.on_sleep = [&] {
    ++pass;
    if (pass == 1) state->subscribe(conn.subscriber(1));
    if (pass == 3) state->unsubscribe(1);
    if (pass == 5) state->join();
  };
  run_periodic(state, 33ms, step, clock);
  EXPECT_EQ(events, (std::vector<std::string>{"run", "run", "run", "reset"}));
  // idle, step of 10 ms, step of 50 ms (no sleep), step of 10 ms, reset pass, idle
  EXPECT_EQ(clock.sleeps, ms({33, 23, 23, 33, 33}));
}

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
