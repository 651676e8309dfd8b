#pragma once

// Option maps carried as JSON text.

#include <map>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace wyq_common::config {

// A JSON object whose members are all strings, followed by nothing but white space.
Result<std::map<std::string, std::string>> json_to_string_map(std::string_view json);

}  // namespace wyq_common::config
