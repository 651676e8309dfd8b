#pragma once

// Collects the platform layer's log records while alive.

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace platform_test {

struct LoggedRecord {
  platform::LogLevel level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    records().clear();
    platform::set_log_hook(&LogCapture::hook);
  }
  ~LogCapture() { platform::set_log_hook(nullptr); }

  size_t count(const std::string& message) const {
    std::lock_guard lock(mutex());
    size_t n = 0;
    for (const auto& r : records()) n += r.message == message;
    return n;
  }
  size_t count_containing(const std::string& part, platform::LogLevel level) const {
    std::lock_guard lock(mutex());
    size_t n = 0;
    for (const auto& r : records()) n += r.level == level && r.message.find(part) != std::string::npos;
    return n;
  }
  std::vector<LoggedRecord> all() const {
    std::lock_guard lock(mutex());
    return records();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LoggedRecord>& records() {
    static std::vector<LoggedRecord> r;
    return r;
  }
  static void hook(platform::LogLevel level, std::string_view, std::string_view, uint32_t, std::string_view message) {
    std::lock_guard lock(mutex());
    records().push_back({level, std::string(message)});
  }
};

}  // namespace platform_test
