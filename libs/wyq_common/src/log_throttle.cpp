#include "wyq_common/log_throttle.h"

#include <unordered_set>

#include <fmt/format.h>

namespace wyq_common {

namespace {

// The throttles and quotas alive. Never destroyed: those in static storage unlist
// themselves during exit. Lock order: this list's mutex, then a throttle's own.
struct ThrottleList {
  std::mutex mu;
  std::unordered_set<LogThrottle*> alive;
  std::unordered_set<KeyedLogQuota*> quotas;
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
  for (auto* q : list.quotas) q->reset();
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

KeyedLogQuota::KeyedLogQuota(std::chrono::nanoseconds period, size_t per_key, size_t in_all)
    : period_(period), per_key_(per_key), in_all_(in_all) {
  auto& list = throttle_list();
  std::lock_guard lock(list.mu);
  list.quotas.insert(this);
}

KeyedLogQuota::~KeyedLogQuota() {
  auto& list = throttle_list();
  std::lock_guard lock(list.mu);
  list.quotas.erase(this);
}

bool KeyedLogQuota::take(Window& w, size_t limit, Clock::time_point now) {
  if (w.used == 0 || now < w.start || now - w.start >= period_) {
    w.start = now;
    w.used = 0;
  }
  if (w.used >= limit) return false;
  ++w.used;
  return true;
}

std::pair<bool, uint64_t> KeyedLogQuota::should_log_at(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (keys_.size() >= kKeysKept && !keys_.contains(key)) {
    std::erase_if(keys_, [&](const auto& e) { return now < e.second.start || now - e.second.start >= period_; });
  }
  Window* w = keys_.size() < kKeysKept || keys_.contains(key) ? &keys_[key] : nullptr;
  // A key past what is remembered counts against the whole alone.
  const bool allowed = (!w || take(*w, per_key_, now)) && take(all_, in_all_, now);
  if (!w) return {allowed, 0};
  if (!allowed) {
    ++w->left_out;
    return {false, 0};
  }
  return {true, std::exchange(w->left_out, 0)};
}

std::string KeyedLogQuota::suffix(uint64_t left_out) {
  return left_out == 0 ? std::string() : fmt::format(" ({} like it left out)", left_out);
}

void KeyedLogQuota::reset() {
  std::lock_guard lock(mu_);
  all_ = {};
  keys_.clear();
}

}  // namespace wyq_common
