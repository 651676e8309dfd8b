#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace wyq_common {

// One per log site, in static storage: limits a repeating record to one per period.
// Every throttle alive is listed, so that reset_log_throttles() can forget them all.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(std::chrono::nanoseconds period);
  ~LogThrottle();
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // (allowed, count): count includes this call and is meaningful only when allowed.
  std::pair<bool, uint64_t> should_log();
  std::pair<bool, uint64_t> should_log_at(Clock::time_point now);

  // " (xN)" for a count of 2 or more, else empty.
  static std::string suffix(uint64_t count);

  // Back to the state of a new throttle: the next call logs.
  void reset();

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
  std::optional<Clock::time_point> last_;
  std::chrono::nanoseconds period_;
};

// One per family of log sites, in static storage: at most `per_key` records a
// period for one key (a peer's address) and `in_all` for all keys together, so that
// many sources cannot fill the log either. What it leaves out is counted per key;
// the key's next record that goes out carries that count (suffix). At most
// `kKeysKept` keys are remembered: past that, windows that have ended go first.
// Listed like the throttles, for reset_log_throttles().
class KeyedLogQuota {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kKeysKept = 4096;
  KeyedLogQuota(std::chrono::nanoseconds period, size_t per_key, size_t in_all);
  ~KeyedLogQuota();
  KeyedLogQuota(const KeyedLogQuota&) = delete;
  KeyedLogQuota& operator=(const KeyedLogQuota&) = delete;

  // (allowed, records of the key left out since its last allowed one).
  std::pair<bool, uint64_t> should_log_at(const std::string& key, Clock::time_point now);
  // " ({N} like it left out)" for a count of 1 or more, else empty.
  static std::string suffix(uint64_t left_out);
  void reset();

 private:
  struct Window {
    Clock::time_point start{};
    size_t used = 0;
    uint64_t left_out = 0;
  };
  bool take(Window& w, size_t limit, Clock::time_point now);

  std::mutex mu_;
  const std::chrono::nanoseconds period_;
  const size_t per_key_;
  const size_t in_all_;
  Window all_;
  std::map<std::string, Window, std::less<>> keys_;
};

// Resets every throttle and quota alive. A site's throttle lives as long as the
// process, so a test program calls this between tests: each test sees the first
// record of a site.
void reset_log_throttles();

}  // namespace wyq_common
