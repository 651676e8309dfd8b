// The one read of a session's peer stream in flight: its item waits for the loop
// and wakes it, a second request while one runs or an item waits does nothing, and
// a stop cancels the read and lets the stream go.

#include "wyq_common/stream/peer_read.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "channel/loop_waker.h"
#include "stream_pair.h"
#include "wyq_common/stream/stream.h"

namespace {

using namespace std::chrono_literals;

using Waker = channel::LoopWaker<asio::steady_timer>;

class PeerReadTest : public ::testing::Test {
 protected:
  PeerReadTest() {
    auto [near, far] = test::stream_pair(ctx_);
    near_ = std::make_shared<wyq_common::Stream>(std::move(near));
    far_ = std::make_shared<wyq_common::Stream>(std::move(far));
  }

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
  std::shared_ptr<wyq_common::PeerRead> read_ = std::make_shared<wyq_common::PeerRead>();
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

}  // namespace
