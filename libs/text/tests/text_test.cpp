/*
 * Checks the text functions on fixed inputs, as single calls or as tables of cases. In the table
 * loops, EXPECT lets the remaining cases run after a failure, and the message shows the input
 * concerned. Some literals are split after a hex escape, because a hex digit right behind it would
 * be read as part of the escape.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "text/duration.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace {

// Both functions get the same input; the expected columns differ only where a space outside ASCII
// stands at an end.
TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, ascii, unicode;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b  ", "a b", "a b"},
      // NO-BREAK SPACE and IDEOGRAPHIC SPACE are Unicode space only.
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      // A malformed byte is never space, at either end.
      {"\xFF \xC2", "\xFF \xC2", "\xFF \xC2"},
      {" \xE2\x80\x82y\xE2\x80\xA8 ", "\xE2\x80\x82y\xE2\x80\xA8", "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.ascii) << c.in;
    EXPECT_EQ(text::trim_unicode_space(c.in), c.unicode) << c.in;
  }
}

TEST(RemoveUnicodeSpace, AnywhereInTheText) {
  EXPECT_EQ(text::remove_unicode_space("123 456\t789"), "123456789");
  // U+00A0, U+202F and U+3000 stand before, between and behind the digits, so removal is checked
  // at both ends and in the middle.
  EXPECT_EQ(text::remove_unicode_space("\xC2\xA0"
                                       "12\xE2\x80\xAF"
                                       "3\xE3\x80\x80"),
            "123");
  EXPECT_EQ(text::remove_unicode_space("  \t"), "");
  // A malformed byte stays: it is not space.
  EXPECT_EQ(text::remove_unicode_space("a \xFF b"),
            "a\xFF"
            "b");
}

TEST(Utf8Prefix, CutsOnACharacterBoundary) {
  const std::string e = "\xC3\xA8";  // two bytes
  EXPECT_EQ(text::utf8_prefix("abc", 3), "abc");
  EXPECT_EQ(text::utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(text::utf8_prefix("a" + e, 2), "a");
  EXPECT_EQ(text::utf8_prefix("a" + e, 3), "a" + e);
  // The limit of 5 falls on the last byte of the four-byte character. The cut steps back over
  // continuation bytes from 5 to its lead at 2, which leaves the first character.
  EXPECT_EQ(text::utf8_prefix(e + "\xF0\x9F\x98\x80", 5), e);
  EXPECT_EQ(text::utf8_prefix(e, 0), "");
}

TEST(ReplaceAll, LeftToRightWithoutRescanning) {
  // The replacement contains the pattern: scanning it again would never come to an end.
  EXPECT_EQ(text::replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(text::replace_all("abab", "ab", ""), "");
  EXPECT_EQ(text::replace_all("x{}y{}", "{}", "1"), "x1y1");
  EXPECT_EQ(text::replace_all("same", "", "z"), "same");
}

TEST(EqualsIgnoringAsciiCase, LettersFoldOtherBytesDoNot) {
  EXPECT_TRUE(text::equals_ignoring_ascii_case("Ubuntu", "uBUNTU"));
  EXPECT_TRUE(text::equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(text::equals_ignoring_ascii_case("niri", "nir"));
  EXPECT_FALSE(text::equals_ignoring_ascii_case("a-b", "a_b"));
  EXPECT_FALSE(text::equals_ignoring_ascii_case("Ã", "Ã©"));  // no folding beyond ASCII
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  // The length 10 is given because the text holds a NUL byte, at which a plain literal would end.
  EXPECT_EQ(text::debug_quoted(std::string("a\"b\\\n\r\t\0\x01\x7f", 10)), "\"a\\\"b\\\\\\n\\r\\t\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(text::debug_quoted("h\xC3\xA9"), "\"h\xC3\xA9\"");
}

// Quotes and backslashes stay as they are, unlike in debug_quoted. C2 9B and C2 A0 share a lead
// byte, but only the first is a control; a C2 with nothing behind it is copied.
TEST(Quote, EscapeControlsShowsControlBytesOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain \"text\" \\ h\xC3\xA9", "plain \"text\" \\ h\xC3\xA9"},
      {std::string("a\nERROR b\r\t\0c", 13), "a\\nERROR b\\r\\t\\0c"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"csi \xC2\x9B 1m nel \xC2\x85 nbsp \xC2\xA0", "csi \\u{9b} 1m nel \\u{85} nbsp \xC2\xA0"},
      {"cut \xC2", "cut \xC2"},
  };
  // The input is quoted in the message so that its control bytes do not reach the test report raw.
  for (const auto& c : cases) EXPECT_EQ(text::escape_controls(c.in), c.out) << text::debug_quoted(c.in);
}

// The number of replacements shows where a sequence is given up. After ED only 80 to 9F may
// follow, so ED A0 80 falls into three single bytes, while E2 82 is a proper beginning and counts
// once. The 17 bytes of the first case take two steps of eight in the validity check and then a
// single byte.
TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain ascii text!", true, "plain ascii text!"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                       // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                                    // truncated: one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, CodePointsOfEveryLengthAndOfInvalidBytes) {
  // One character of each encoded length, from one byte to four.
  EXPECT_EQ(text::utf8_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(text::utf8_code_points("a\xFF"
                                   "b\xE2\x82"),
            U"a\ufffdb\ufffd");
  EXPECT_EQ(text::utf8_code_points(""), U"");
}

TEST(Utf8, FirstCharactersAreWholeAndABadByteCountsAsOne) {
  const std::string e = "\xE2\x82\xAC";  // three bytes, one character
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  // In the cut three-byte case the limit of 2 covers "a" and E2 alone, as E2 starts no whole
  // character there. A limit beyond the text returns all of it.
  const Case cases[] = {
      {"abc", 2, "ab"},        {"abc", 9, "abc"}, {"a" + e + "b", 2, "a" + e}, {e + e, 1, e},
      {"a\xFF" "bc", 2, "a\xFF"}, {"\x80" "ab", 2, "\x80" "a"}, {"a" + e.substr(0, 2), 2, "a\xE2"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(Utf8, EncodesEveryLengthAndReplacesWhatIsNoScalar) {
  struct Case {
    char32_t in;
    std::string out;
  };
  // The values sit at both sides of each change of length: 0x7F still takes one byte and 0x80
  // already two. 0x7FF gives C0 | 0x1F = DF and 80 | 0x3F = BF. Surrogates and 0x110000 come out
  // as U+FFFD.
  const Case cases[] = {
      {U'a', "a"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},   {0xDFFF, "\xEF\xBF\xBD"},   {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string got = text::utf8_of(c.in);
    // The cast makes the message show the value as a number.
    EXPECT_EQ(got, c.out) << std::hex << uint32_t(c.in);
    EXPECT_TRUE(text::is_valid_utf8(got));
  }
  // Starts from a string that is not empty, to show that the character is added behind what is
  // there.
  std::string both = "x";
  text::append_utf8(both, 0x20AC);
  EXPECT_EQ(both, "x\xE2\x82\xAC");
}

TEST(Utf8, OneCharacterAtAPlace) {
  struct Case {
    std::string in;
    size_t at;
    std::optional<char32_t> value;  // nothing: no well-formed character starts there
    size_t length;
  } cases[] = {
      {"a", 0, U'a', 1},
      {"x\xC3\xA9", 1, U'\u00e9', 2},
      {"\xE2\x82\xAC", 0, U'\u20ac', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4},
      {"\xC3\xA9", 1, std::nullopt, 0},          // a continuation byte
      {"\xC1\xBF", 0, std::nullopt, 0},          // overlong two-byte
      {"\xE0\x9F\xBF", 0, std::nullopt, 0},     // overlong three-byte
      {"\xED\xA0\x80", 0, std::nullopt, 0},     // a surrogate
      {"\xF4\x90\x80\x80", 0, std::nullopt, 0},  // past U+10FFFF
      {"\xE2\x82", 0, std::nullopt, 0},          // cut short
      {"\xF8\x88\x80\x80\x80", 0, std::nullopt, 0},
      {"ab", 2, std::nullopt, 0},                // past the end
  };
  for (const auto& c : cases) {
    const auto got = text::utf8_char_at(c.in, c.at);
    // An ASSERT, because the lines below read both optionals and need them to agree. The length of
    // a case without a value is never compared.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << text::debug_quoted(c.in) << " at " << c.at;
    if (got) {
      EXPECT_EQ(got->value, *c.value) << text::debug_quoted(c.in);
      EXPECT_EQ(got->length, c.length) << text::debug_quoted(c.in);
    }
  }
}

TEST(Utf8, CodePointsPerByteReplaceEachBadByte) {
  EXPECT_EQ(text::utf8_code_points_per_byte("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00e9\U0001F600");
  // A cut three-byte sequence is two characters here, one in the maximal-prefix reading.
  EXPECT_EQ(text::utf8_code_points_per_byte("\xE2\x82z"), U"\ufffd\ufffdz");
  EXPECT_EQ(text::utf8_code_points("\xE2\x82z"), U"\ufffdz");
  // ED followed by A0 is given up after one byte, so the maximal-prefix reading would give three
  // characters here as well.
  EXPECT_EQ(text::utf8_code_points_per_byte("\xED\xA0\x80"), U"\ufffd\ufffd\ufffd");
  EXPECT_EQ(text::utf8_code_points_per_byte(""), U"");
}

TEST(Utf8, ACharacterCutOffAtTheEndIsFoundAtItsLeadByte) {
  // The search runs backward from the end and stops at the first byte that is no continuation
  // byte, so FF FE before C3 is never looked at. For x F0 9F 98 it finds F0 three bytes from the
  // end; F0 announces four, so the character is cut and starts at 1. E2 82 AC has all three bytes,
  // and three stray continuation bytes end the search without a result.
  const struct {
    std::string in;
    std::optional<size_t> at;
  } cases[] = {
      {"caf\xC3", 3},
      {"\xE2\x82", 0},
      {"x\xF0\x9F\x98", 1},
      {"\xFF\xFE\xC3", 2},
      {"\xE2\x82\xAC", std::nullopt},
      {"abc\xFF", std::nullopt},
      {"abc", std::nullopt},
      {"\x80\x80\x80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_cut_char(c.in), c.at) << text::debug_quoted(c.in);
}

// Only the ESC byte of an escape sequence goes; its printable rest stays as plain text. The bad
// byte comes out as the three bytes of U+FFFD, which count toward the limit.
TEST(ForTerminal, DropsControlsAndCutsOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"plain answer", 1024, "plain answer"},
      // An escape sequence loses its ESC; line breaks, tabs, DEL and C1 controls go.
      {"\x1b[2J\x1b]0;title\x07ok\r\n\tdone\x7f", 1024, "[2J]0;titleokdone"},
      {"a\xc2\x9b" "31mb", 1024, "a31mb"},
      {"left\xe2\x80\xaeright", 1024, "leftright"},
      {"bad \xff byte", 1024, "bad \xef\xbf\xbd byte"},
      // "é" is two bytes: it is not split.
      {"ab\xc3\xa9", 3, "ab"},
      {std::string(5000, 'x'), 1024, std::string(1024, 'x')},
  };
  // Only the first 40 bytes of the input go into the message, so the case of 5000 bytes does not
  // flood the report.
  for (const auto& c : cases) EXPECT_EQ(text::for_terminal(c.in, c.max), c.out) << c.in.substr(0, 40);
}

// One value for each unit. 20500 microseconds reach a millisecond but not a second, so they are
// divided by 1e6 from nanoseconds, giving 20.5.
TEST(ShortDuration, LargestWholeUnit) {
  using namespace std::chrono;
  EXPECT_EQ(text::short_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(text::short_duration(microseconds(20500)), "20.5ms");
  EXPECT_EQ(text::short_duration(microseconds(300)), "300µs");
  EXPECT_EQ(text::short_duration(nanoseconds(12)), "12ns");
}

}  // namespace
