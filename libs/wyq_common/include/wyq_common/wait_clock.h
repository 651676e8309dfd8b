#pragma once

// Time for code that waits: schedules, retries and time-outs read the time and
// wait through a WaitClock. Production runs on the steady clock; tests hand in a
// clock they move themselves, so that they run without waiting for real time.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

namespace wyq_common {

class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WaitClock() = default;
  virtual Clock::time_point now() = 0;
  // Completes once now() has reached `when` (at once when it has), or early when the
  // awaiting operation is cancelled.
  virtual asio::awaitable<void> wait_until(Clock::time_point when) = 0;
  asio::awaitable<void> wait_for(Clock::duration d) { return wait_until(now() + d); }
};

class SteadyWaitClock final : public WaitClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<void> wait_until(Clock::time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

// The process's steady clock; lives as long as the process.
inline WaitClock& steady_wait_clock() {
  static SteadyWaitClock clock;
  return clock;
}

}  // namespace wyq_common
