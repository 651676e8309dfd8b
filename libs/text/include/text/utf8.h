#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view in);
// The text with every invalid sequence replaced by U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view in);
// The Unicode scalar values of the text, each invalid sequence read as U+FFFD.
std::u32string utf8_code_points(std::string_view in);
// One well-formed character: its scalar value and its length in bytes (1 to 4).
struct Utf8Char {
  char32_t value = 0;
  size_t length = 0;
};
// The well-formed character that starts at `in[at]`; nothing when none does (a
// stray continuation byte, a bad lead byte, a cut or overlong sequence, a surrogate,
// a value past U+10FFFF, or `at` past the end).
std::optional<Utf8Char> utf8_char_at(std::string_view in, size_t at);
// The scalar values of the text, each byte that starts no well-formed character
// read on its own as U+FFFD (unlike `utf8_code_points`, which reads a maximal
// invalid prefix as one).
std::u32string utf8_code_points_per_byte(std::string_view in);
// The characters of valid UTF-8: its bytes that are no continuation byte.
size_t utf8_char_count(std::string_view in);
// The first `n` characters of the text, whole; a byte that starts no well-formed
// character counts as one.
std::string_view utf8_first_chars(std::string_view in, size_t n);
// Outside text for a log line: the first `n` characters, and when there were more,
// "…" and the text's whole length in bytes, so that a long name cannot fill the log.
std::string utf8_excerpt(std::string_view in, size_t n);
// Appends the UTF-8 of one character; a value that is no scalar value (a surrogate,
// or past U+10FFFF) is written as U+FFFD, so the output stays well-formed.
void append_utf8(std::string& out, char32_t c);
std::string utf8_of(char32_t c);
// Where a character cut off at the end of `in` starts: a lead byte in the last three
// followed by fewer continuation bytes than its high bits announce. Nothing when the
// text ends on a whole character, on ASCII, or on bytes that start none.
std::optional<size_t> utf8_cut_char(std::string_view in);
// Valid UTF-8 cut to at most `max_bytes` bytes, before a character that would not fit whole.
std::string_view utf8_prefix(std::string_view in, size_t max_bytes);

}  // namespace text
