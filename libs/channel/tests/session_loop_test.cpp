// The session loops' kit, which both ends of a session run on: the waker (wake-ups
// collapse, one given before the wait counts, none is posted after close) and the
// fair start of a round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_timer.hpp>
#include <gtest/gtest.h>

#include "channel/fair_start.h"
#include "channel/loop_waker.h"

namespace {

using namespace std::chrono_literals;

// ---- the waker, on the client's timer and on a timer of another clock ----

template <class Timer>
class LoopWakerTest : public ::testing::Test {
 protected:
  using Waker = channel::LoopWaker<Timer>;
  using Clock = typename Waker::clock;

  // Starts a wait until `deadline`; the flag turns true when it ends.
  std::shared_ptr<bool> start_wait(typename Waker::time_point deadline) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        ctx_,
        [w = waker_, deadline, done]() -> asio::awaitable<void> {
          co_await w->wait_until(deadline);
          *done = true;
        },
        asio::detached);
    return done;
  }
  size_t poll() {
    ctx_.restart();
    return ctx_.poll();
  }

  asio::io_context ctx_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>(ctx_.get_executor());
};
using Timers = ::testing::Types<asio::steady_timer, asio::system_timer>;
TYPED_TEST_SUITE(LoopWakerTest, Timers);

TYPED_TEST(LoopWakerTest, WakeUpsFromAnyThreadCollapseIntoOnePost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([w = this->waker_] {
      for (int i = 0; i < 1000; ++i) w->wake();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(this->poll(), 1u) << "4000 wake-ups, one post";
  // The wake-up is still pending: the next wait ends at once, and takes it.
  auto first = this->start_wait(TestFixture::Clock::now() + 1h);
  this->poll();
  EXPECT_TRUE(*first);
  auto second = this->start_wait(TestFixture::Clock::now() + 1h);
  this->poll();
  EXPECT_FALSE(*second) << "one wake-up ends one wait";
  this->waker_->wake();
  this->poll();
  EXPECT_TRUE(*second);
}

TYPED_TEST(LoopWakerTest, AWakeUpGivenBeforeTheWaitCounts) {
  this->waker_->wake();
  auto done = this->start_wait(TestFixture::Clock::now() + 1h);
  this->poll();
  EXPECT_TRUE(*done);
}

TYPED_TEST(LoopWakerTest, AWakeUpEndsAWaitInProgress) {
  auto done = this->start_wait(TestFixture::Clock::now() + 1h);
  this->poll();
  ASSERT_FALSE(*done);
  std::thread([w = this->waker_] { w->wake(); }).join();
  this->poll();
  EXPECT_TRUE(*done);
}

TYPED_TEST(LoopWakerTest, NothingIsPostedOnceClosedAndAWaitEndsOnlyOnItsDeadline) {
  auto done = this->start_wait(TestFixture::Clock::now() + 20ms);
  this->poll();
  this->waker_->close();
  this->waker_->wake();
  std::thread([w = this->waker_] { w->wake(); }).join();
  EXPECT_EQ(this->poll(), 0u) << "a closed waker posts nothing";
  EXPECT_FALSE(*done);
  this->ctx_.restart();
  this->ctx_.run();  // the deadline, in real time
  EXPECT_TRUE(*done);
  // Nor does a wake-up given after close count for the next wait.
  auto next = this->start_wait(TestFixture::Clock::now() + 1h);
  this->poll();
  EXPECT_FALSE(*next);
}

// ---- the fair start ----

TEST(FairStart, EveryBranchComesFirstInItsTurnOnEveryThread) {
  auto cover = [](int branches) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
      const int first = channel::random_start_branch(branches);
      EXPECT_GE(first, 0);
      EXPECT_LT(first, branches);
      seen.insert(first);
    }
    return static_cast<int>(seen.size());
  };
  for (int branches : {1, 4, 5, 11}) EXPECT_EQ(cover(branches), branches) << branches << " branches";
  int on_other_thread = 0;
  std::thread([&] { on_other_thread = cover(11); }).join();
  EXPECT_EQ(on_other_thread, 11);
}

}  // namespace
