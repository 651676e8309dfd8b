// The mailbox's receives with a time limit, its wake-up when the last sender goes,
// and where a replaced wake-up is let go.

#include "channel/mailbox.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MailboxTimedPop, TakesWhatIsWaitingAtOnceEvenPastTheDeadline) {
  channel::Mailbox<int> ch;
  ASSERT_TRUE(ch.tx.push(1));
  ASSERT_TRUE(ch.tx.push(2));
  ASSERT_TRUE(ch.tx.push(3));
  EXPECT_EQ(ch.rx.pop_for(0ms), 1);
  EXPECT_EQ(ch.rx.pop_until(Clock::now() - 1s), 2);
  { auto gone = std::move(ch.tx); }
  // Every sender is gone, yet what was sent before still comes, in order.
  EXPECT_EQ(ch.rx.pop_for(10s), 3);
  EXPECT_TRUE(ch.rx.closed());
}

TEST(MailboxTimedPop, RunsOutWithNothingWhileASenderRemains) {
  channel::Mailbox<int> ch;
  auto t0 = Clock::now();
  EXPECT_EQ(ch.rx.pop_for(30ms), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_FALSE(ch.rx.closed()) << "ran out: not closed";
  t0 = Clock::now();
  EXPECT_EQ(ch.rx.pop_until(t0 + 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_FALSE(ch.rx.closed());
  EXPECT_EQ(ch.rx.pop_for(0ms), std::nullopt);
}

TEST(MailboxTimedPop, WakesForAnItemFromAnotherThread) {
  struct Case {
    const char* what;
    bool until;
  };
  for (const Case c : {Case{"pop_for", false}, Case{"pop_until", true}}) {
    SCOPED_TRACE(c.what);
    channel::Mailbox<int> ch;
    const auto t0 = Clock::now();
    std::thread pusher([tx = ch.tx] {
      std::this_thread::sleep_for(20ms);
      (void)tx.push(7);
    });
    const auto got = c.until ? ch.rx.pop_until(t0 + 30s) : ch.rx.pop_for(30s);
    pusher.join();
    EXPECT_EQ(got, 7);
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_FALSE(ch.rx.closed());
  }
}

TEST(MailboxTimedPop, ReturnsNothingAtOnceWhenTheLastSenderGoes) {
  struct Case {
    const char* what;
    bool until;
  };
  for (const Case c : {Case{"pop_for", false}, Case{"pop_until", true}}) {
    SCOPED_TRACE(c.what);
    channel::Mailbox<int> ch;
    const auto t0 = Clock::now();
    std::thread dropper([tx = std::move(ch.tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    const auto got = c.until ? ch.rx.pop_until(t0 + 30s) : ch.rx.pop_for(30s);
    dropper.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(ch.rx.closed()) << "closed, not run out";
    EXPECT_LT(Clock::now() - t0, 10s);
  }
}

// What the health check's handle relies on: a mailbox that carries nothing tells
// its owner, through the wake-up, when the last copy of the sender is gone.
TEST(MailboxClosedWake, RunsOnceOnTheThreadDroppingTheLastSender) {
  channel::MailboxReceiver<int> rx;
  std::vector<std::thread::id> woken;
  rx.set_on_closed([&] { woken.push_back(std::this_thread::get_id()); });
  std::optional<channel::MailboxSender<int>> first{rx.sender()};
  auto second = *first;
  first.reset();
  EXPECT_TRUE(woken.empty()) << "one sender is left";
  EXPECT_FALSE(rx.closed());
  std::thread::id dropper_id;
  std::thread dropper([&, tx = std::move(second)]() mutable {
    dropper_id = std::this_thread::get_id();
    auto gone = std::move(tx);
  });
  dropper.join();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0], dropper_id);
  EXPECT_TRUE(rx.closed());
}

TEST(MailboxClosedWake, NotRunOnceTheReceiverIsGone) {
  bool woken = false;
  std::optional<channel::MailboxSender<int>> tx;
  {
    channel::MailboxReceiver<int> rx;
    rx.set_on_closed([&] { woken = true; });
    tx.emplace(rx.sender());
  }
  tx.reset();
  EXPECT_FALSE(woken);
}

// A wake-up running on a sender's thread while the receiver unhooks it: the unhook
// waits for it, and what the callback holds goes on the receiver's thread (a
// waker's timer must not outlive its loop on another thread).
TEST(MailboxWakeUp, AnUnhookWaitsForTheCallInFlightAndLetsGoOnItsOwnThread) {
  struct Held {
    std::thread::id* freed_on;
    ~Held() { *freed_on = std::this_thread::get_id(); }
  };
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "the receiver goes" : "set_on_push(nullptr)");
    std::optional<channel::MailboxReceiver<int>> rx(std::in_place);
    std::thread::id freed_on;
    std::promise<void> entered, release;
    auto go = release.get_future().share();
    std::atomic<bool> returned{false};
    rx->set_on_push([held = std::make_shared<Held>(Held{&freed_on}), &entered, go] {
      entered.set_value();
      go.wait();
    });
    std::thread sender([tx = rx->sender()] { (void)tx.push(1); });
    entered.get_future().wait();
    std::thread unhook([&] {
      if (by_close) {
        rx.reset();
      } else {
        rx->set_on_push(nullptr);
      }
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "returned while the sender still ran the callback";
    release.set_value();
    const auto unhook_id = unhook.get_id();
    unhook.join();
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(freed_on, unhook_id);
  }
}

}  // namespace
