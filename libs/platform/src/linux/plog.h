#pragma once

// Logging inside the platform layer: formats only when a hook is installed.

#include <fmt/format.h>

#include "platform/log.h"

#define PLOG_AT(lvl, ...)                                                                                \
  do {                                                                                                   \
    if (auto plog_hook_ = ::platform::log_hook()) {                                                      \
      plog_hook_((lvl), ::platform::kPlatformLogTarget, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                                    \
  } while (0)

#define PLOG_ERROR(...) PLOG_AT(::platform::LogLevel::Error, __VA_ARGS__)
#define PLOG_WARN(...) PLOG_AT(::platform::LogLevel::Warn, __VA_ARGS__)
#define PLOG_INFO(...) PLOG_AT(::platform::LogLevel::Info, __VA_ARGS__)
#define PLOG_DEBUG(...) PLOG_AT(::platform::LogLevel::Debug, __VA_ARGS__)

namespace platform {
inline constexpr std::string_view kPlatformLogTarget = "libtarnovel::platform::linux";
}
