#pragma once

#include <optional>
#include <string_view>

#include "wyq_common/logger_handle.h"

namespace wyq_common {

// Starts the file logger once per process, in the store's log folder; later
// calls return none at once.
// `role` is the first command-line switch without its leading "--" (may be empty).
std::optional<LoggerHandle> init_log(std::string_view role);

}  // namespace wyq_common
