// The connections' clock and the paced timer polled with it.

#include "incoming/conn_clock.h"

#include <chrono>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/paced_interval.h"

namespace {

using namespace std::chrono_literals;
using incoming::ConnClock;
using incoming::ConnTimer;
using server::PacedInterval;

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

// Poll times and what each poll delivers, as offsets in ms from the start.
struct PacedCase {
  const char* name;
  int period_ms;
  int first_ms;
  std::vector<int> polls;
  std::vector<std::optional<int>> delivered;
};

TEST(PacedInterval, DeliversTicksNoCloserThanNineTenthsOfThePeriod) {
  const std::vector<PacedCase> cases = {
      {"on time", 1000, 0, {0, 1000, 2000, 3000}, {0, 1000, 2000, 3000}},
      {"before the first tick", 1000, 0, {-1, 0}, {std::nullopt, 0}},
      {"between ticks", 1000, 0, {0, 500, 999, 1000}, {0, std::nullopt, std::nullopt, 1000}},
      // The stall's first made-up tick is delivered, the rest are swallowed.
      {"stall of five periods", 1000, 0, {0, 5000, 5000, 5500, 6000}, {0, 1000, std::nullopt, std::nullopt, 6000}},
      // A late tick pushes the next one out when it would follow too soon.
      {"late then on time", 1000, 0, {0, 1950, 2000, 3000}, {0, 1000, std::nullopt, 3000}},
      {"gap of exactly 0.9 periods", 1000, 0, {0, 1100, 2000}, {0, 1000, 2000}},
      {"first tick later", 30000, 30000, {0, 29999, 30000, 59000, 60000}, {std::nullopt, std::nullopt, 30000, std::nullopt, 60000}},
      {"one millisecond after a long stall", 1, 0, {0, 600000, 600000, 600001}, {0, 1, std::nullopt, 600001}},
  };
  const incoming::ConnClock::time_point t0{std::chrono::hours(1000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedInterval timer(std::chrono::milliseconds(c.period_ms), t0 + std::chrono::milliseconds(c.first_ms), t0);
    ASSERT_EQ(c.polls.size(), c.delivered.size());
    for (size_t i = 0; i < c.polls.size(); ++i) {
      const auto got = timer.poll(t0 + std::chrono::milliseconds(c.polls[i]));
      const std::optional<incoming::ConnClock::time_point> want =
          c.delivered[i] ? std::optional(t0 + std::chrono::milliseconds(*c.delivered[i])) : std::nullopt;
      EXPECT_EQ(got, want) << "poll " << i << " at " << c.polls[i] << " ms";
    }
  }
}

TEST(PacedInterval, ZeroPeriodNeitherSpinsNorBursts) {
  const incoming::ConnClock::time_point t0{std::chrono::hours(1000)};
  auto timer = PacedInterval::starting_now(incoming::ConnClock::duration::zero(), t0);
  EXPECT_TRUE(timer.poll(t0));
  EXPECT_TRUE(timer.poll(t0 + 1s));
  EXPECT_FALSE(timer.poll(t0 + 1s));
  EXPECT_GT(timer.next_due(), t0 + 1s);
}

TEST(PacedInterval, NextDueIsWhereTheLoopSleepsUntil) {
  const incoming::ConnClock::time_point t0{std::chrono::hours(1000)};
  auto timer = PacedInterval::starting_now(1s, t0);
  EXPECT_EQ(timer.next_due(), t0);
  ASSERT_TRUE(timer.poll(t0));
  EXPECT_EQ(timer.next_due(), t0 + 1s);
  // After a stall the made-up ticks are due at once, until a poll swallows them.
  ASSERT_TRUE(timer.poll(t0 + 5s));
  EXPECT_EQ(timer.next_due(), t0 + 2s);
  EXPECT_FALSE(timer.poll(t0 + 5s));
  EXPECT_EQ(timer.next_due(), t0 + 6s);
  EXPECT_EQ(timer.period(), 1s);
}

}  // namespace
