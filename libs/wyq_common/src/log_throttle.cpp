#include <fmt/format.h>

#include "wyq_common/log_throttle.h"

namespace wyq_common {

std::pair<bool, uint64_t> LogThrottle::should_log() { return should_log_at(Clock::now()); }

std::pair<bool, uint64_t> LogThrottle::should_log_at(Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++count_;
  if (last_) {
    // A reading earlier than the last allowed one counts as no time at all.
    auto elapsed = now > *last_ ? now - *last_ : Clock::duration::zero();
    if (elapsed < period_) return {false, 0};
  }
  last_ = now;
  uint64_t count = count_;
  count_ = 0;
  return {true, count};
}

std::string LogThrottle::suffix(uint64_t count) {
  if (count < 2) return {};
  return fmt::format(" (x{})", count);
}

}  // namespace wyq_common
