// The connections' clock (the paced timer polled with it is tested in libs/channel/tests).

#include "incoming/conn_clock.h"

#include <chrono>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using incoming::ConnClock;
using incoming::ConnTimer;

TEST(ConnClock, AdvanceWakesATimerThatIsAlreadyAsleep) {
  incoming::ConnClock::advance({});
  ASSERT_TRUE(incoming::ConnClock::warped());
  asio::io_context io;
  bool fired = false;
  incoming::ConnTimer hour(io, incoming::ConnClock::now() + 1h);
  hour.async_wait([&](std::error_code ec) { fired = !ec; });
  // Due at once: the loop wakes for it and plans its next sleep for the hour timer
  // before this handler moves the clock.
  incoming::ConnTimer now(io, incoming::ConnClock::now());
  now.async_wait([](std::error_code) { incoming::ConnClock::advance(1h); });
  const auto start = std::chrono::steady_clock::now();
  io.run_for(30s);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ConnClock, WarpedWaitsAreShortAndFarInstantsSaturate) {
  incoming::ConnClock::advance({});
  EXPECT_EQ(incoming::ConnClockTraits::to_wait_duration(incoming::ConnClock::time_point::max()), 5ms);
  EXPECT_EQ(incoming::ConnClockTraits::to_wait_duration(incoming::ConnClock::duration(2ms)), 2ms);
  EXPECT_EQ(incoming::ConnClockTraits::to_wait_duration(incoming::ConnClock::duration(1h)), 5ms);
  EXPECT_LE(incoming::ConnClockTraits::to_wait_duration(incoming::ConnClock::time_point::min()),
            incoming::ConnClock::duration::zero());
  const auto before = incoming::ConnClock::now();
  incoming::ConnClock::advance(90s);
  EXPECT_GE(incoming::ConnClock::now() - before, 90s);
}

}  // namespace
