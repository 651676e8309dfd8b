#pragma once

// The timing of the registration loops, free of I/O: the paced ticker and the
// UDP registration schedule with its latency measurement. The loops feed them
// the monotonic clock; tests feed them instants of their own.

#include <chrono>
#include <cstdint>
#include <optional>

#include "rendezvous_mediator/mediator.h"

namespace rendezvous_mediator {

// Ticks on a fixed grid from the start, never closer than 0.9 interval: ticks
// that piled up while the loop was busy are swallowed.
class PacedTicker {
 public:
  PacedTicker(Clock::time_point start, std::chrono::nanoseconds interval);
  Clock::time_point next_due() const { return next_grid_; }
  // True (and the ticker advanced) when a tick is due at `now`.
  bool take(Clock::time_point now);

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds min_gap_;
  Clock::time_point next_grid_;
};

struct UdpTickAction {
  std::optional<int64_t> report_latency;  // for Config::update_latency
  bool renew_socket = false;
  bool send = false;
};

// The registration schedule of the UDP loop against one server.
class UdpSchedule {
 public:
  UdpSchedule(const LoopSettings& settings, Clock::time_point start);

  UdpTickAction on_tick(Clock::time_point now, bool custom_server);
  void sent(Clock::time_point now) { last_register_at_ = now; }
  // The latency step; gives the latency to report, if any.
  std::optional<int64_t> on_answer(Clock::time_point now);

  int64_t register_timeout_ms() const { return register_timeout_ms_; }
  int64_t failed_registrations() const { return failed_registrations_; }
  int64_t average_latency_us() const { return average_latency_us_; }

 private:
  LoopSettings settings_;
  int64_t register_timeout_ms_;
  int64_t failed_registrations_ = 0;
  std::optional<Clock::time_point> last_answer_at_;
  std::optional<Clock::time_point> last_register_at_;
  Clock::time_point last_rebind_at_;
  int64_t reported_latency_us_ = 0;
  int64_t average_latency_us_ = 0;
};

// Milliseconds from `then` to `now`; none when `now` is earlier.
std::optional<int64_t> elapsed_ms(Clock::time_point then, Clock::time_point now);

}  // namespace rendezvous_mediator
