#pragma once

// Log records of the privilege helper, under its own target.

#include <fmt/format.h>

#include "platform/log.h"

namespace gtk_sudo {
inline constexpr std::string_view kGtkSudoLogTarget = "libtarnovel::platform::gtk_sudo";
}

#define GSLOG_AT(lvl, ...)                                                                               \
  do {                                                                                                   \
    if (auto gslog_hook_ = ::platform::log_hook()) {                                                     \
      gslog_hook_((lvl), ::gtk_sudo::kGtkSudoLogTarget, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                                    \
  } while (0)

#define GSLOG_ERROR(...) GSLOG_AT(::platform::LogLevel::Error, __VA_ARGS__)
#define GSLOG_WARN(...) GSLOG_AT(::platform::LogLevel::Warn, __VA_ARGS__)
#define GSLOG_INFO(...) GSLOG_AT(::platform::LogLevel::Info, __VA_ARGS__)
#define GSLOG_DEBUG(...) GSLOG_AT(::platform::LogLevel::Debug, __VA_ARGS__)
