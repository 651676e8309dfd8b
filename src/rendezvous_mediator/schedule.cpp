#include "rendezvous_mediator/schedule.h"

#include <algorithm>

namespace rendezvous_mediator {

namespace {

constexpr int64_t kLatencyCeilingUs = 1'000'000;
constexpr int64_t kLatencyChangeFloorUs = 3000;

}  // namespace

std::optional<int64_t> elapsed_ms(Clock::time_point then, Clock::time_point now) {
  if (now < then) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

UdpSchedule::UdpSchedule(const LoopSettings& settings, Clock::time_point start)
    : settings_(settings), register_timeout_ms_(settings.register_timeout_ms), last_rebind_at_(start) {}

UdpTickAction UdpSchedule::on_tick(Clock::time_point now, bool custom_server) {
  UdpTickAction action;
  bool expired = true;
  if (last_answer_at_) {
    auto age = elapsed_ms(*last_answer_at_, now);
    expired = age && *age >= settings_.register_interval_ms;
  }
  const bool timed_out =
      last_register_at_ && elapsed_ms(*last_register_at_, now).value_or(0) >= register_timeout_ms_;
  if (timed_out && !custom_server && register_timeout_ms_ < settings_.register_timeout_limit_ms) {
    register_timeout_ms_ += settings_.register_timeout_ms;
  }
  if (timed_out) {
    ++failed_registrations_;
    if (failed_registrations_ >= 4) {
      action.report_latency = -1;
      reported_latency_us_ = 0;
      auto since = elapsed_ms(last_rebind_at_, now);
      if (since && *since > settings_.rebind_interval_ms) {
        action.renew_socket = true;
        last_rebind_at_ = now;
      }
    } else if (failed_registrations_ >= 2) {
      action.report_latency = 0;
      reported_latency_us_ = 0;
    }
    action.send = true;
  } else if (!last_register_at_ && expired) {
    action.send = true;
  }
  return action;
}

std::optional<int64_t> UdpSchedule::on_answer(Clock::time_point now) {
  last_answer_at_ = now;
  failed_registrations_ = 0;
  register_timeout_ms_ = settings_.register_timeout_ms;
  int64_t latency = 0;
  if (last_register_at_ && now >= *last_register_at_) {
    latency = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_register_at_).count();
  }
  last_register_at_.reset();
  if (latency > kLatencyCeilingUs) return std::nullopt;
  if (average_latency_us_ == 0) {
    average_latency_us_ = latency;
  } else {
    average_latency_us_ = latency / 30 + average_latency_us_ * 29 / 30;
    latency = average_latency_us_;
  }
  const int64_t threshold = std::max(latency / 5, kLatencyChangeFloorUs);
  if (reported_latency_us_ > 0 && std::abs(latency - reported_latency_us_) <= threshold) return std::nullopt;
  reported_latency_us_ = latency;
  return latency;
}

}  // namespace rendezvous_mediator
