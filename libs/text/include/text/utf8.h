#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view in);
// The text with every invalid sequence replaced by U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view in);
// The Unicode scalar values of the text, each invalid sequence read as U+FFFD.
std::u32string utf8_code_points(std::string_view in);
// Valid UTF-8 cut to at most `max_bytes` bytes, before a character that would not fit whole.
std::string_view utf8_prefix(std::string_view in, size_t max_bytes);

}  // namespace text
