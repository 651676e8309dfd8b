#pragma once

// A periodic timer that never delivers two ticks closer together than 0.9 of its
// period: ticks missed during a stall are made up at once, one after another, and
// all but the first of such a burst are swallowed. It is polled by the loop that
// owns it, which sleeps until `next_due()` when nothing else is ready.

#include <optional>

#include "server/conn_clock.h"

namespace server {

class PacedInterval {
 public:
  // First tick at `first`, then every `period`.
  PacedInterval(ConnClock::duration period, ConnClock::time_point first, ConnClock::time_point now = ConnClock::now());
  // A period whose first tick is due at once.
  static PacedInterval starting_now(ConnClock::duration period, ConnClock::time_point now = ConnClock::now());

  // The tick instant when a tick is delivered now; made-up ticks that come too
  // early are consumed without being delivered.
  std::optional<ConnClock::time_point> poll(ConnClock::time_point now = ConnClock::now());
  // When the underlying timer ticks next (a poll before then delivers nothing).
  ConnClock::time_point next_due() const { return due_; }
  ConnClock::duration period() const { return period_; }

 private:
  ConnClock::duration period_;
  ConnClock::duration min_gap_;
  ConnClock::time_point due_;
  ConnClock::time_point next_allowed_;
};

}  // namespace server
