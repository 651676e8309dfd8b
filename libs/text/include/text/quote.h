#pragma once

#include <string>
#include <string_view>

namespace text {

// `text` in double quotes with quotes, backslashes and control bytes escaped, as
// log records show paths and error texts.
std::string debug_quoted(std::string_view text);

// One word for sh: inside single quotes, a quote is written as '\''.
std::string shell_quoted(std::string_view text);

}  // namespace text
