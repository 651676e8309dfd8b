#pragma once

#include <memory>
#include <optional>
#include <string_view>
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

// Starts the file logger once per process; later calls return none at once.
// `role` is the first command-line switch without its leading "--" (may be empty).
std::optional<LoggerHandle> init_log(std::string_view role);

}  // namespace wyq_common
