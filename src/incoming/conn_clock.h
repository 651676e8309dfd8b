#pragma once

// The monotonic clock of incoming connections. It is the steady clock, except that
// tests may move it forward to reach limits of minutes without waiting for them.

#include <chrono>

#include <asio/basic_waitable_timer.hpp>
#include <asio/wait_traits.hpp>

namespace incoming {

struct ConnClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ConnClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // Moves the clock forward for the whole process (tests only).
  static void advance(duration d) noexcept;
  // Whether advance was ever called; timers then wake often to see the jumps. A
  // wait that began before the first advance still sleeps its full length, so a
  // test calls advance({}) before it starts the waits it means to move.
  static bool warped() noexcept;
};

// Without warping a timer sleeps the whole wait; with it, at most 5 ms at a time.
struct ConnClockTraits {
  static ConnClock::duration to_wait_duration(const ConnClock::duration& d);
  static ConnClock::duration to_wait_duration(const ConnClock::time_point& t);
};

using ConnTimer = asio::basic_waitable_timer<ConnClock, ConnClockTraits>;

}  // namespace incoming
