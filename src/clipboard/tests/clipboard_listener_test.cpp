// The clipboard listener's subscribers, thread and readiness, over a scripted watcher.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "clipboard/clipboard_listener.h"
#include "wyq_common/log.h"

namespace {

using clipboard::ClipboardListenerEvent;
using clipboard::EventReceiver;
using Kind = ClipboardListenerEvent::Kind;
using Status = EventReceiver::Status;
namespace listener = clipboard::clipboard_listener;
using namespace std::chrono_literals;

// A watcher the test drives: it exposes its handler, reports readiness when told
// to, and runs until stopped.
struct Script {
  std::mutex mu;
  clipboard::ClipboardListenerHandler* handler = nullptr;
  bool ready_at_start = true;
  bool fail_at_once = false;
  std::atomic<int> runs{0};
  std::atomic<int> ended{0};
};
Script* g_script = nullptr;

clipboard::Result<void> scripted(clipboard::ClipboardListenerHandler& h, clipboard::StopReceiver& stop) {
  Script& s = *g_script;
  ++s.runs;
  if (s.fail_at_once) {
    ++s.ended;
    return wyq_common::make_error("Failed to initialize clipboard: no display");
  }
  {
    std::lock_guard lock(s.mu);
    s.handler = &h;
  }
  if (s.ready_at_start) h.report_ready();
  while (!stop.stop_requested(20ms)) {
  }
  {
    std::lock_guard lock(s.mu);
    s.handler = nullptr;
  }
  ++s.ended;
  return {};
}

class ClipboardListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    listener::set_watcher(scripted);
  }
  void TearDown() override {
    for (const char* n : {"a", "b"}) listener::unsubscribe(n);
    listener::set_watcher({});
    g_script = nullptr;
  }
  template <typename F>
  void with_handler(F f) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(script_.mu);
        if (script_.handler) return f(*script_.handler);
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the watcher never ran";
  }
  // The watcher starts after subscribe has returned.
  bool runs_reach(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (script_.runs.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return script_.runs.load() == n;
  }
  static ClipboardListenerEvent next(EventReceiver& rx) {
    auto r = rx.recv_for(10s);
    EXPECT_EQ(r.status, Status::Event);
    return r.event;
  }
  Script script_;
};

TEST(ClipboardEvents, AChangeTakesTheQueuedChangesAndAStopAmongThemWins) {
  const struct {
    const char* name;
    std::vector<Kind> queued;
    Status status;
    Kind kind;
    size_t left;  // events still queued afterwards
  } cases[] = {
      {"three changes are one", {Kind::Changed, Kind::Changed, Kind::Changed}, Status::Event, Kind::Changed, 0},
      {"a stop behind changes",
       {Kind::Changed, Kind::Changed, Kind::Stop, Kind::Changed},
       Status::Event,
       Kind::Stop,
       1},
      {"an error first", {Kind::StopWithError, Kind::Changed}, Status::Event, Kind::StopWithError, 1},
      {"nothing", {}, Status::Timeout, Kind::Changed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventReceiver rx;
    const auto tx = rx.sender();
    for (Kind k : c.queued) ASSERT_TRUE(tx.push({k, k == Kind::StopWithError ? "gone" : ""}));
    const auto got = rx.next_change(10ms);
    EXPECT_EQ(got.status, c.status);
    if (got.status == Status::Event) {
      EXPECT_EQ(got.event.kind, c.kind);
    }
    size_t left = 0;
    while (rx.recv_for(0ms).status == Status::Event) ++left;
    EXPECT_EQ(left, c.left);
  }
  EventReceiver gone;
  { const auto tx = gone.sender(); }
  EXPECT_EQ(gone.next_change(10ms).status, Status::Disconnected);
}

TEST_F(ClipboardListenerTest, SubscribersGetChangesAndOnlyTheRemovedOneStops) {
  EventReceiver first, replaced, other;
  ASSERT_TRUE(listener::subscribe("a", first.sender()));
  ASSERT_TRUE(listener::subscribe("a", replaced.sender()));
  ASSERT_TRUE(listener::subscribe("b", other.sender()));
  EXPECT_TRUE(runs_reach(1));
  // The replaced sender is dropped: its channel closes without a Stop.
  EXPECT_EQ(first.recv_for(10s).status, Status::Disconnected);
  ASSERT_TRUE(clipboard::ClipboardListener::wait_ready(10s));

  with_handler([](auto& h) { h.notify_change(); });
  EXPECT_EQ(next(replaced).kind, Kind::Changed);
  EXPECT_EQ(next(other).kind, Kind::Changed);

  listener::unsubscribe("a");
  EXPECT_EQ(next(replaced).kind, Kind::Stop);
  EXPECT_EQ(other.recv_for(50ms).status, Status::Timeout);
  EXPECT_TRUE(clipboard::listener_running());
  listener::unsubscribe("b");
  EXPECT_EQ(next(other).kind, Kind::Stop);
  EXPECT_FALSE(clipboard::listener_running());
  EXPECT_EQ(script_.ended.load(), 1);

  // A fresh thread comes with a fresh readiness flag.
  script_.ready_at_start = false;
  EventReceiver again;
  ASSERT_TRUE(listener::subscribe("a", again.sender()));
  EXPECT_TRUE(runs_reach(2));
  EXPECT_FALSE(clipboard::ClipboardListener::wait_ready(100ms));
  with_handler([](auto& h) { h.report_ready(); });
  EXPECT_TRUE(clipboard::ClipboardListener::wait_ready(10s));
}

TEST_F(ClipboardListenerTest, ErrorBeforeReadinessEndsTheRunAndReachesEverySubscriber) {
  script_.ready_at_start = false;
  EventReceiver a, b;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  ASSERT_TRUE(listener::subscribe("b", b.sender()));
  with_handler([](auto& h) { EXPECT_FALSE(h.notify_error(clipboard::Error("Screen is not available"))); });
  for (auto* rx : {&a, &b}) {
    auto e = next(*rx);
    EXPECT_EQ(e.kind, Kind::StopWithError);
    EXPECT_EQ(e.error, "Clipboard listener error: Screen is not available");
  }
}

TEST_F(ClipboardListenerTest, ErrorAfterReadinessKeepsTheWatchRunning) {
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  ASSERT_TRUE(clipboard::ClipboardListener::wait_ready(10s));
  with_handler([](auto& h) { EXPECT_TRUE(h.notify_error(clipboard::Error("X error 3"))); });
  EXPECT_EQ(next(a).kind, Kind::StopWithError);
  with_handler([](auto& h) { h.notify_change(); });
  EXPECT_EQ(next(a).kind, Kind::Changed);
}

TEST_F(ClipboardListenerTest, EndedThreadIsCleanedUpByTheNextSubscribe) {
  script_.fail_at_once = true;
  wyq_common::log::Capture logs;
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clipboard::listener_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(clipboard::listener_running());
  EXPECT_FALSE(clipboard::ClipboardListener::wait_ready(10s));
  EXPECT_EQ(logs.count("Failed to run clipboard listener: Failed to initialize clipboard: no display"), 1u);
  // No event for a failure of the set-up itself.
  EXPECT_EQ(a.recv_for(50ms).status, Status::Timeout);

  EventReceiver b;
  ASSERT_TRUE(listener::subscribe("b", b.sender()));
  EXPECT_EQ(logs.count("Cleaning up stale clipboard listener handle"), 1u);
  EXPECT_TRUE(runs_reach(2));
  // The last unsubscription of a thread that already ended does not block.
  listener::unsubscribe("a");
  listener::unsubscribe("b");
  listener::unsubscribe("never");
  EXPECT_EQ(logs.count("Unsubscribe clipboard listener: never"), 1u);
  EXPECT_EQ(logs.count("Clipboard listener unsubscribed: never"), 1u);
}

}  // namespace
