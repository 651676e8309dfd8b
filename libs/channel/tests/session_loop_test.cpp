// The session loops' kit, which both ends of a session run on: the waker (wake-ups
// collapse, one given before the wait counts, none is posted after close), the one
// peer read in flight and the fair start of a round.

#include "channel/fair_start.h"
#include "channel/loop_waker.h"
#include "channel/peer_read.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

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

// ---- the peer read ----

using Waker = channel::LoopWaker<asio::steady_timer>;

// Two ends of one loopback TCP connection, each framed.
std::pair<std::shared_ptr<wyq_common::Stream>, std::shared_ptr<wyq_common::Stream>> stream_pair(
    asio::io_context& ctx) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  auto wrap = [](asio::ip::tcp::socket s) {
    s.set_option(asio::ip::tcp::no_delay(true));
    auto local = s.local_endpoint();
    return std::make_shared<wyq_common::Stream>(
        wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
  };
  return {wrap(std::move(a)), wrap(std::move(b))};
}

class PeerReadTest : public ::testing::Test {
 protected:
  PeerReadTest() { std::tie(near_, far_) = stream_pair(ctx_); }

  // Runs the context until `done` holds, for 5 s at most.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      if (ctx_.stopped()) ctx_.restart();
      ctx_.run_one_for(10ms);
    }
    return done();
  }
  void send(std::vector<uint8_t> frame) {
    bool sent = false;
    asio::co_spawn(
        ctx_,
        [far = far_, frame = std::move(frame), &sent]() mutable -> asio::awaitable<void> {
          EXPECT_TRUE(co_await far->send_raw(std::move(frame)));
          sent = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return sent; }));
  }

  asio::io_context ctx_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>(ctx_.get_executor());
  std::shared_ptr<wyq_common::Stream> near_, far_;
  std::shared_ptr<channel::PeerRead> read_ = std::make_shared<channel::PeerRead>();
};

TEST_F(PeerReadTest, OneReadAtATimeWhoseItemWaitsForTheLoopAndWakesIt) {
  bool woken = false;
  asio::co_spawn(
      ctx_,
      [w = waker_, &woken]() -> asio::awaitable<void> {
        co_await w->wait_until(std::chrono::steady_clock::now() + 1h);
        woken = true;
      },
      asio::detached);
  read_->request(near_, waker_);
  EXPECT_TRUE(read_->in_flight());
  read_->request(near_, waker_);  // one is in flight: nothing
  send({1});
  send({2});
  ASSERT_TRUE(run_until([&] { return woken; })) << "the end of the read wakes the loop";
  ASSERT_TRUE(read_->has_item());
  EXPECT_FALSE(read_->in_flight());
  // A second read would have taken the second frame by now; none was started.
  ctx_.restart();
  ctx_.poll();
  read_->request(near_, waker_);  // an item waits: nothing
  EXPECT_FALSE(read_->in_flight());

  auto item = read_->take();
  ASSERT_TRUE(item && *item && **item);
  EXPECT_EQ(***item, std::vector<uint8_t>{1});
  EXPECT_FALSE(read_->has_item());
  EXPECT_FALSE(read_->take()) << "the slot is empty once taken";

  read_->request(near_, waker_);
  ASSERT_TRUE(run_until([&] { return read_->has_item(); }));
  item = read_->take();
  ASSERT_TRUE(item && *item && **item);
  EXPECT_EQ(***item, std::vector<uint8_t>{2}) << "the second frame waited in the stream";
}

TEST_F(PeerReadTest, StopCancelsTheReadInFlightAndNoneStartsAfter) {
  read_->request(near_, waker_);
  ctx_.poll();  // the read now waits for the peer
  ASSERT_TRUE(read_->in_flight());
  std::weak_ptr<wyq_common::Stream> held = near_;
  near_.reset();
  ASSERT_FALSE(held.expired()) << "the read holds the stream";
  read_->stop();
  ASSERT_TRUE(run_until([&] { return !read_->in_flight(); })) << "the cancelled read ends";
  EXPECT_TRUE(run_until([&] { return held.expired(); })) << "and lets the stream go";
  EXPECT_TRUE(read_->take()) << "the cancelled read leaves what it ended with";
  read_->request(far_, waker_);
  EXPECT_FALSE(read_->in_flight()) << "no read after stop";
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
