#pragma once

#include <string>
#include <string_view>

namespace text {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);
// Without leading and trailing Unicode White_Space; a malformed byte is not space.
std::string_view trim_unicode_space(std::string_view s);
// Every Unicode White_Space character removed, wherever it stands.
std::string remove_unicode_space(std::string_view s);
// Every occurrence of `from` (non-empty) replaced by `to`, left to right, without rescanning.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Equal when ASCII letters are compared without case (other bytes exactly).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace text
