// A blocking function on a pool, awaited from a loop of its own: the value and the
// exception come back, the caller resumes on its own thread, and the caller's loop
// may end the moment its task is done (the sanitizers see a pool thread that still
// touches it).

#include "channel/run_blocking.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "channel/run_to_completion.h"

namespace {

TEST(RunBlocking, ValueAndExceptionComeBackOnTheCallersThread) {
  asio::thread_pool pool(1);
  const auto caller = std::this_thread::get_id();
  auto got = channel::run_to_completion([&]() -> asio::awaitable<std::string> {
    std::thread::id ran;
    std::string v = co_await channel::run_blocking(pool, [&] {
      ran = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_NE(ran, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return v;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "done");

  auto failed = channel::run_to_completion([&]() -> asio::awaitable<int> {
    co_return co_await channel::run_blocking(pool, []() -> int { throw std::runtime_error("no disk"); });
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(channel::exception_text(failed.error()), "no disk");
}

// Counts the live copies of a job's capture.
struct Tally {
  std::atomic<int>* live;
  explicit Tally(std::atomic<int>* count) : live(count) { ++*live; }
  Tally(const Tally& other) : live(other.live) { ++*live; }
  Tally(Tally&& other) noexcept : live(other.live) { ++*live; }
  Tally& operator=(const Tally&) = delete;
  ~Tally() { --*live; }
};

TEST(RunBlocking, EveryCopyOfTheJobIsDestroyedOnce) {
  asio::thread_pool pool(1);
  std::atomic<int> live = 0;
  auto held = std::make_shared<int>(7);
  auto got = channel::run_to_completion([&]() -> asio::awaitable<int> {
    // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice
    // (here the count would end at -1).
    auto job = [tally = Tally(&live), held] { return *held; };
    co_return co_await channel::run_blocking(pool, std::move(job));
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RunBlocking, TheCallersLoopMayEndAsSoonAsItsTaskIsDone) {
  asio::thread_pool pool(2);
  for (int i = 0; i < 500; ++i) {
    // run_to_completion's loop is destroyed as soon as the task returns.
    auto got = channel::run_to_completion([&]() -> asio::awaitable<int> {
      // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
      auto job = [held = std::make_shared<int>(i)] { return *held; };
      co_return co_await channel::run_blocking(pool, std::move(job));
    }());
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, i);
  }
}

}  // namespace
