#pragma once

// A failure that is only noted: logged at Debug with the module path and the call
// site, after which the caller goes on without the value.

#include <source_location>
#include <string_view>

#include "wyq_common/log.h"

namespace channel {

inline void note_failure(std::string_view target, std::string_view text,
                         std::source_location at = std::source_location::current()) {
  WLOG_AT(::wyq_common::log::Level::Debug, target, "{}, {}:{}:{}:{}", text, target, at.file_name(), at.line(),
          at.column());
}

}  // namespace channel
