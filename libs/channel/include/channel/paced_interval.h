#pragma once

// A periodic timer that never delivers two ticks closer together than 0.9 of its
// period. Its ticks lie on a fixed grid: the first at a given instant, then one every
// period. Ticks missed during a stall are made up at once, one after another, and
// all but the first of such a burst are swallowed, in one step however many there
// are. It is polled by the loop that owns it, which sleeps until `next_due()` when
// nothing else is ready; on any clock with a static `now()` (the steady clock, or a
// clock that tests move).

#include <algorithm>
#include <chrono>
#include <optional>

namespace channel {

template <class Clock>
class PacedInterval {
 public:
  using clock = Clock;
  using duration = typename Clock::duration;
  using time_point = typename Clock::time_point;

  // The shortest period, 1 µs (or the clock's tick when that is coarser): a period
  // too short for a gap would let made-up ticks through in bursts, and a zero one
  // would never move on.
  static constexpr duration min_period() {
    return std::max(duration(1), std::chrono::ceil<duration>(std::chrono::microseconds(1)));
  }

  // First tick at `first`, then every `period` (raised to `min_period()`); `now` is
  // the creation time.
  PacedInterval(duration period, time_point first, time_point now = Clock::now())
      : period_(std::max(period, min_period())), min_gap_(period_ * 9 / 10), due_(first), next_allowed_(now) {}
  // A period whose first tick is due at once.
  static PacedInterval starting_now(duration period, time_point now = Clock::now()) {
    return PacedInterval(period, now, now);
  }

  // The tick instant when a tick is delivered now; made-up ticks that come too
  // early are consumed without being delivered.
  std::optional<time_point> poll(time_point now = Clock::now()) {
    if (due_ > now) return std::nullopt;
    if (now < next_allowed_) {
      // Every tick up to now comes too early: swallow them all at once rather than
      // one by one (a 1 ms timer after a long stall would loop for a long time).
      const auto missed = (now - due_) / period_ + 1;
      due_ += missed * period_;
      return std::nullopt;
    }
    const auto tick = due_;
    due_ += period_;
    next_allowed_ = now + min_gap_;
    return tick;
  }

  // When the grid's next tick is due (a poll before then delivers nothing). After a
  // delivered late tick it may lie in the past: the poll then swallows what is due.
  time_point next_due() const { return due_; }
  duration period() const { return period_; }
  // The least time between two delivered ticks: 0.9 of the period.
  duration min_gap() const { return min_gap_; }

 private:
  duration period_;
  duration min_gap_;
  time_point due_;
  time_point next_allowed_;
};

}  // namespace channel
