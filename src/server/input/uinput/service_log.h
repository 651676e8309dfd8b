#pragma once

// The uinput services log under one module path and one source name.

#include <string_view>

#include "wyq_common/log.h"

namespace server::uinput::detail {
inline constexpr std::string_view kLogTarget = "libtarnovel::server::uinput::service";
inline constexpr std::string_view kLogSource = "src/server/uinput";
}  // namespace server::uinput::detail

#define ULOG(lvl, ...)                                                                                     \
  do {                                                                                                     \
    if (::wyq_common::log::enabled((lvl), ::server::uinput::detail::kLogTarget)) {                         \
      ::wyq_common::log::write((lvl), ::server::uinput::detail::kLogTarget,                                \
                               ::server::uinput::detail::kLogSource, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                                      \
  } while (0)
#define ULOG_ERROR(...) ULOG(::wyq_common::log::Level::Error, __VA_ARGS__)
#define ULOG_WARN(...) ULOG(::wyq_common::log::Level::Warn, __VA_ARGS__)
#define ULOG_INFO(...) ULOG(::wyq_common::log::Level::Info, __VA_ARGS__)
#define ULOG_DEBUG(...) ULOG(::wyq_common::log::Level::Debug, __VA_ARGS__)
#define ULOG_TRACE(...) ULOG(::wyq_common::log::Level::Trace, __VA_ARGS__)
// A failure logged with where it happened.
#define ULOG_DEBUG_AT(err) ULOG_DEBUG("{}:{}: {}", __FILE__, __LINE__, (err))
