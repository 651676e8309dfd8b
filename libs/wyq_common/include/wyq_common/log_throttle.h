#pragma once

#include <chrono>
#include <cstdint>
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

// Resets every throttle alive. A site's throttle lives as long as the process, so a
// test program calls this between tests: each test sees the first record of a site.
void reset_log_throttles();

}  // namespace wyq_common
