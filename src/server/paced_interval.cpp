// The paced periodic timer of connections.

#include "server/paced_interval.h"

#include <algorithm>

namespace server {

PacedInterval::PacedInterval(incoming::ConnClock::duration period, incoming::ConnClock::time_point first,
                             incoming::ConnClock::time_point now)
    // A period too short for a gap would let made-up ticks through in bursts.
    : period_(std::max<incoming::ConnClock::duration>(period, std::chrono::microseconds(1))),
      min_gap_(period_ * 9 / 10),
      due_(first),
      next_allowed_(now) {}

PacedInterval PacedInterval::starting_now(incoming::ConnClock::duration period, incoming::ConnClock::time_point now) {
  return PacedInterval(period, now, now);
}

std::optional<incoming::ConnClock::time_point> PacedInterval::poll(incoming::ConnClock::time_point now) {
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

}  // namespace server
