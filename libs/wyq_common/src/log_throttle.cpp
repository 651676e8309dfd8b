#include "wyq_common/log_throttle.h"

#include <unordered_set>

#include <fmt/format.h>

namespace wyq_common {

namespace {

// The throttles alive. Never destroyed: throttles in static storage unlist themselves
// during exit. Lock order: this list's mutex, then a throttle's own.
struct ThrottleList {
  std::mutex mu;
  std::unordered_set<LogThrottle*> alive;
};
ThrottleList& throttle_list() {
  static auto* list = new ThrottleList;
  return *list;
}

}  // namespace

LogThrottle::LogThrottle(std::chrono::nanoseconds period) : period_(period) {
  auto& list = throttle_list();
  std::lock_guard lock(list.mu);
  list.alive.insert(this);
}

LogThrottle::~LogThrottle() {
  auto& list = throttle_list();
  std::lock_guard lock(list.mu);
  list.alive.erase(this);
}

void LogThrottle::reset() {
  std::lock_guard lock(mu_);
  count_ = 0;
  last_.reset();
}

void reset_log_throttles() {
  auto& list = throttle_list();
  std::lock_guard lock(list.mu);
  for (auto* t : list.alive) t->reset();
}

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
