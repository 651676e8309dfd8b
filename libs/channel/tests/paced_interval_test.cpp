// The paced periodic timer: the cases of the three timers it replaces (the
// connections' timer of the server, the session loop's timer of the client and the
// registration loops' ticker of the rendezvous mediator), on instants of the test's own.

#include "channel/paced_interval.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using PacedInterval = channel::PacedInterval<Clock>;

// A clock that counts whole milliseconds: the shortest period is its tick.
struct MillisecondClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MillisecondClock>;
  static time_point now() { return time_point(std::chrono::duration_cast<duration>(Clock::now().time_since_epoch())); }
};
static_assert(PacedInterval::min_period() == 1us);
static_assert(channel::PacedInterval<MillisecondClock>::min_period() == 1ms);

// Poll times and what each poll delivers, as offsets in ms from the start.
struct PacedCase {
  const char* name;
  int period_ms;
  int first_ms;
  std::vector<int> polls;
  std::vector<std::optional<int>> delivered;
};

// The server's cases.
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
  const Clock::time_point t0{std::chrono::hours(1000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedInterval timer(std::chrono::milliseconds(c.period_ms), t0 + std::chrono::milliseconds(c.first_ms), t0);
    ASSERT_EQ(c.polls.size(), c.delivered.size());
    for (size_t i = 0; i < c.polls.size(); ++i) {
      const auto got = timer.poll(t0 + std::chrono::milliseconds(c.polls[i]));
      const std::optional<Clock::time_point> want =
          c.delivered[i] ? std::optional(t0 + std::chrono::milliseconds(*c.delivered[i])) : std::nullopt;
      EXPECT_EQ(got, want) << "poll " << i << " at " << c.polls[i] << " ms";
    }
  }
}

TEST(PacedInterval, ZeroPeriodNeitherSpinsNorBursts) {
  const Clock::time_point t0{std::chrono::hours(1000)};
  auto timer = PacedInterval::starting_now(Clock::duration::zero(), t0);
  EXPECT_TRUE(timer.poll(t0));
  EXPECT_TRUE(timer.poll(t0 + 1s));
  EXPECT_FALSE(timer.poll(t0 + 1s));
  EXPECT_GT(timer.next_due(), t0 + 1s);
}

TEST(PacedInterval, NextDueIsWhereTheLoopSleepsUntil) {
  const Clock::time_point t0{std::chrono::hours(1000)};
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

// The client's session loop case.
TEST(PacedInterval, DropsTicksTooCloseAndCatchesUp) {
  using std::chrono::milliseconds;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  PacedInterval timer(std::chrono::seconds(1), t0, t0);
  struct Step {
    int at_ms;
    bool tick;
  };
  const Step steps[] = {
      {0, true},     // the first tick at once
      {500, false},  // not due yet
      {1500, true},  // a late tick is passed on...
      {2000, false}, // ...and the next, 500 ms after it, is dropped
      {3000, true},
      {5200, true},  // two missed ticks: the first passes, the second comes too close
      {5300, false},
      {6000, false}, // 800 ms after the last one passed on
      {6100, false}, // its schedule tick was taken at 6000
      {7000, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(timer.poll(t0 + milliseconds(s.at_ms)).has_value(), s.tick) << s.at_ms;
  }
  EXPECT_EQ(timer.next_due(), t0 + milliseconds(8000));
  EXPECT_EQ(PacedInterval(milliseconds(1), t0, t0).min_gap(), std::chrono::microseconds(900));
  EXPECT_EQ(PacedInterval(std::chrono::seconds(30), t0, t0).min_gap(), std::chrono::seconds(27));
}

// The rendezvous mediator's registration loops' case.
TEST(PacedInterval, FirstTickAtOnceThenOnTheGridAndPiledTicksSwallowed) {
  const auto t0 = Clock::time_point{} + 100s;
  auto ticker = PacedInterval::starting_now(1s, t0);
  EXPECT_TRUE(ticker.poll(t0));
  EXPECT_FALSE(ticker.poll(t0 + 999ms));
  EXPECT_TRUE(ticker.poll(t0 + 1s));
  // Busy for 3.5 s: the piled ticks do not come in a burst; the next one is at least 0.9 s later.
  EXPECT_TRUE(ticker.poll(t0 + 4500ms));
  EXPECT_FALSE(ticker.poll(t0 + 5000ms));
  EXPECT_EQ(ticker.next_due(), t0 + 6s);
  EXPECT_TRUE(ticker.poll(t0 + 6s));
}

}  // namespace
