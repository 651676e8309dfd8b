#pragma once

// A periodic timer that refuses ticks coming too close together: a schedule that
// fell behind delivers its missed ticks at once, and every tick within 0.9 of a
// period after the last one passed on is dropped.

#include <chrono>

#include "wyq_common/wait_clock.h"

namespace client::io_loop {

class ThrottledInterval {
 public:
  using Clock = wyq_common::WaitClock::Clock;

  // The first tick of the schedule is due at `first`; `now` is the creation time.
  ThrottledInterval(Clock::duration period, Clock::time_point first, Clock::time_point now)
      : period_(period), deadline_(first), next_tick_(now), min_gap_(period * 9 / 10) {}

  Clock::duration period() const { return period_; }
  Clock::duration min_gap() const { return min_gap_; }
  // When the schedule's next tick is due.
  Clock::time_point deadline() const { return deadline_; }

  // Takes the ticks of the schedule that are due at `now`, one after the other, until
  // one is passed on (true) or the schedule has caught up (false).
  bool poll(Clock::time_point now) {
    while (deadline_ <= now) {
      deadline_ += period_;
      if (now >= next_tick_) {
        next_tick_ = now + min_gap_;
        return true;
      }
    }
    return false;
  }

 private:
  Clock::duration period_;
  Clock::time_point deadline_;
  Clock::time_point next_tick_;
  Clock::duration min_gap_;
};

}  // namespace client::io_loop
