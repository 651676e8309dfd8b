#pragma once

// A periodic timer that never delivers two ticks closer together than 0.9 of its
// period: ticks missed during a stall are made up at once, one after another, and
// all but the first of such a burst are swallowed. It is polled by the loop that
// owns it, which sleeps until `next_due()` when nothing else is ready.

#include <optional>

#include "incoming/conn_clock.h"

namespace server {

class PacedInterval {
 public:
  // First tick at `first`, then every `period`.
  PacedInterval(incoming::ConnClock::duration period, incoming::ConnClock::time_point first,
                incoming::ConnClock::time_point now = incoming::ConnClock::now());
  // A period whose first tick is due at once.
  static PacedInterval starting_now(incoming::ConnClock::duration period,
                                    incoming::ConnClock::time_point now = incoming::ConnClock::now());

  // The tick instant when a tick is delivered now; made-up ticks that come too
  // early are consumed without being delivered.
  std::optional<incoming::ConnClock::time_point> poll(incoming::ConnClock::time_point now = incoming::ConnClock::now());
  // When the underlying timer ticks next (a poll before then delivers nothing).
  incoming::ConnClock::time_point next_due() const { return due_; }
  incoming::ConnClock::duration period() const { return period_; }

 private:
  incoming::ConnClock::duration period_;
  incoming::ConnClock::duration min_gap_;
  incoming::ConnClock::time_point due_;
  incoming::ConnClock::time_point next_allowed_;
};

}  // namespace server
