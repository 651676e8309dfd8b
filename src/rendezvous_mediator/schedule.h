#pragma once

// The timing of the registration loops, free of I/O: the UDP registration
// schedule with its latency measurement (the loops' ticks are paced by
// channel::PacedInterval). The loops feed it the monotonic clock; tests feed it
// instants of their own.

#include <chrono>
#include <cstdint>
#include <optional>

#include "rendezvous_mediator/mediator.h"

namespace rendezvous_mediator {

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
