#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "wyq_common/log_throttle.h"

using namespace std::chrono_literals;
using wyq_common::LogThrottle;

namespace {
const LogThrottle::Clock::time_point kStart = LogThrottle::Clock::time_point{} + 1000s;
}

TEST(LogThrottle, FirstCallLogsAndTheNextWithinThePeriodDoesNot) {
  LogThrottle throttle(5s);
  auto first = throttle.should_log_at(kStart);
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.second, 1u);
  EXPECT_FALSE(throttle.should_log_at(kStart + 1ms).first);
}

TEST(LogThrottle, AllowedCallCountsTheSuppressedOnes) {
  LogThrottle throttle(5s);
  ASSERT_TRUE(throttle.should_log_at(kStart).first);
  for (std::chrono::milliseconds at : {1000ms, 2000ms, 4999ms}) EXPECT_FALSE(throttle.should_log_at(kStart + at).first);
  auto allowed = throttle.should_log_at(kStart + 5s);
  EXPECT_TRUE(allowed.first);
  EXPECT_EQ(allowed.second, 4u);
  EXPECT_EQ(LogThrottle::suffix(allowed.second), " (x4)");
  // The period restarts at the allowed call, and the count with it.
  EXPECT_FALSE(throttle.should_log_at(kStart + 9s).first);
  auto next = throttle.should_log_at(kStart + 10s);
  EXPECT_TRUE(next.first);
  EXPECT_EQ(next.second, 2u);
}

TEST(LogThrottle, ClockGoingBackCountsAsNoTime) {
  LogThrottle throttle(5s);
  ASSERT_TRUE(throttle.should_log_at(kStart).first);
  EXPECT_FALSE(throttle.should_log_at(kStart - 60s).first);
  EXPECT_TRUE(throttle.should_log_at(kStart + 5s).first);
}

TEST(LogThrottle, Suffix) {
  EXPECT_EQ(LogThrottle::suffix(0), "");
  EXPECT_EQ(LogThrottle::suffix(1), "");
  EXPECT_EQ(LogThrottle::suffix(2), " (x2)");
  EXPECT_EQ(LogThrottle::suffix(4), " (x4)");
}

TEST(LogThrottle, CallsFromManyThreadsAreAllCounted) {
  // A period that never elapses during the test: only the very first call is allowed.
  static LogThrottle throttle(600s);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += throttle.should_log().first ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 1);
  auto later = throttle.should_log_at(LogThrottle::Clock::now() + 601s);
  EXPECT_TRUE(later.first);
  EXPECT_EQ(later.second, 8000u);  // 7999 suppressed, then this one
}

TEST(LogThrottle, ResetAllForgetsEveryLiveThrottle) {
  static LogThrottle in_static_storage(600s);
  LogThrottle local(600s);
  for (LogThrottle* t : {&in_static_storage, &local}) {
    t->should_log();
    ASSERT_FALSE(t->should_log().first);
  }
  {
    // One that has ended is no longer listed (the sanitizer tree sees a use after free).
    LogThrottle ended(600s);
    ended.should_log();
  }
  wyq_common::reset_log_throttles();
  for (LogThrottle* t : {&in_static_storage, &local}) {
    auto again = t->should_log();
    EXPECT_TRUE(again.first);
    EXPECT_EQ(again.second, 1u);  // the suppressed calls before the reset are not counted
  }
}

TEST(KeyedLogQuota, ResetAllEmptiesEveryLiveQuota) {
  // A quota in static storage (the pre-login lines') once kept what earlier tests of
  // the program had used: a test that counted its lines then found some left out.
  static wyq_common::KeyedLogQuota in_static_storage(600s, 1, 10);
  const auto now = wyq_common::KeyedLogQuota::Clock::now();
  ASSERT_TRUE(in_static_storage.should_log_at("127.0.0.1", now).first);
  ASSERT_FALSE(in_static_storage.should_log_at("127.0.0.1", now).first);
  wyq_common::reset_log_throttles();
  const auto again = in_static_storage.should_log_at("127.0.0.1", now);
  EXPECT_TRUE(again.first);
  EXPECT_EQ(again.second, 0u);  // what was left out before the reset is not told
}
