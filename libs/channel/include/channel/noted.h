#pragma once

// A failure that is only noted: logged at Debug with the module path and the call
// site, after which the caller goes on without the value.

#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "channel/report.h"

namespace channel {

inline void note_failure(std::string_view target, std::string_view text,
                         std::source_location at = std::source_location::current()) {
  report(
      ReportLevel::Debug, target,
      [&] { return fmt::format("{}, {}:{}:{}:{}", text, target, at.file_name(), at.line(), at.column()); }, at);
}

}  // namespace channel
