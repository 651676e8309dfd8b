#pragma once

// The running file logger's handle, below the store: the log set-up
// (config/init_log.h) hands it out, the file back end fills it.

#include <memory>
#include <utility>

namespace wyq_common {

// Keeps the file logger of the process alive; the process holds it until exit.
class LoggerHandle {
 public:
  struct Impl;
  explicit LoggerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Name of the environment variable that replaces the default level filter.
inline constexpr const char* kLogFilterEnv = "TARNOVEL_LOG";

}  // namespace wyq_common
