#pragma once

#include <string>
#include <string_view>

namespace text {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view in);
// The text with every invalid sequence replaced by U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view in);

}  // namespace text
