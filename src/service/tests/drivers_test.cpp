// The service drivers on a clock the test drives.

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/drivers.h"
#include "wyq_common/log.h"

namespace {

using namespace service;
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

}  // namespace
