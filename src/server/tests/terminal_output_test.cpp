// A terminal's output history and the UTF-8 cut of its reads.

#include "server/terminal/terminal_output.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace server::terminal_service;

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

uint64_t sum_of_lines(const OutputBuffer& buf) {
  uint64_t n = 0;
  for (const auto& l : buf.lines) n += l.size();
  return n;
}

TEST(OutputBuffer, LinesJoinAcrossAppendsAndKeepTheirEnds) {
  OutputBuffer buf;
  buf.append(as_bytes("abc"));
  buf.append(as_bytes("def\nghi"));
  ASSERT_EQ(buf.lines.size(), 2u);
  EXPECT_EQ(str(buf.lines[0]), "abcdef\n");
  EXPECT_EQ(str(buf.lines[1]), "ghi");
  EXPECT_EQ(buf.total_size, 10u);
  EXPECT_TRUE(buf.last_line_incomplete);
  buf.append(as_bytes("\n"));
  ASSERT_EQ(buf.lines.size(), 2u);
  EXPECT_EQ(str(buf.lines[1]), "ghi\n");
  EXPECT_FALSE(buf.last_line_incomplete);

  OutputBuffer lf;
  lf.append(as_bytes(""));
  EXPECT_TRUE(lf.lines.empty());
  lf.append(as_bytes("\n"));
  ASSERT_EQ(lf.lines.size(), 1u);
  EXPECT_EQ(lf.total_size, 1u);

  OutputBuffer crlf;
  crlf.append(as_bytes("a\r\nb\r\n"));
  ASSERT_EQ(crlf.lines.size(), 2u);
  EXPECT_EQ(str(crlf.lines[0]), "a\r\n");
  EXPECT_EQ(str(crlf.lines[1]), "b\r\n");
  EXPECT_FALSE(crlf.last_line_incomplete);
}

TEST(OutputBuffer, TrimmingKeepsBothLimits) {
  struct Case {
    const char* name;
    size_t lines;
    size_t line_len;        // newline included
    bool trailing_newline;  // for the single-line cases
    size_t want_lines;
    uint64_t want_total;
    bool want_incomplete;
  };
  const Case cases[] = {
      {"10001 short lines", 10001, 2, true, 10000, 20000, false},
      {"1000 lines of 2000 bytes", 1000, 2000, true, 524, 1048000, false},
      {"exactly 1 MiB in one line", 1, 1048576, true, 1, 1048576, false},
      {"an unfinished 2000000-byte line", 1, 2000000, false, 1, 524288, true},
      {"a finished 2000000-byte line", 1, 2000000, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer buf;
    std::string all;
    for (size_t i = 0; i < c.lines; ++i) {
      std::string line(c.line_len - (c.trailing_newline ? 1 : 0), static_cast<char>('a' + i % 26));
      if (c.trailing_newline) line += '\n';
      all += line;
    }
    buf.append(as_bytes(all));
    EXPECT_EQ(buf.lines.size(), c.want_lines);
    EXPECT_EQ(buf.total_size, c.want_total);
    EXPECT_EQ(sum_of_lines(buf), buf.total_size);
    EXPECT_EQ(buf.last_line_incomplete, c.want_incomplete);
    if (!buf.lines.empty()) {
      // The newest bytes are the ones kept.
      EXPECT_EQ(str(buf.lines.back()), all.substr(all.size() - buf.lines.back().size()));
    }
  }

  // Line by line arrival trims the same way.
  OutputBuffer buf;
  for (int i = 0; i < 1000; ++i) buf.append(as_bytes(std::string(1999, 'x') + "\n"));
  EXPECT_EQ(buf.lines.size(), 524u);
  EXPECT_EQ(buf.total_size, 1048000u);
}

// Each case: a history made first, then pieces of one pass; appending them all
// at once must leave what appending them one by one leaves.
TEST(OutputBuffer, AppendingAPassAtOnceEqualsAppendingItsPieces) {
  const auto lines_of = [](size_t n, size_t len) {
    std::string all;
    for (size_t i = 0; i < n; ++i) {
      std::string line = std::to_string(i);
      line.resize(len - 1, '.');
      all += line + "\n";
    }
    return all;
  };
  const auto pieces_of = [](const std::string& all, size_t size) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < all.size(); at += size) {
      const std::string part = all.substr(at, size);
      out.emplace_back(part.begin(), part.end());
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string before;
    std::string pass;
    size_t piece;
  };
  const std::string many = lines_of(300000, 8);
  const Case cases[] = {
      {"a burst of short lines", "", many, 4096},
      {"a burst after an unfinished line", "half a li", many, 4096},
      {"a burst without its last newline", "x\n", many + "tail", 4096},
      {"a burst into a full history", lines_of(10000, 5), many, 4000},
      {"lines of 2000 bytes past the byte bound", "", lines_of(1000, 2000), 4096},
      {"a small pass kept whole", "old\n", lines_of(50, 10), 7},
      {"newlines only", "", std::string(30000, '\n'), 4096},
      // Cut short one piece at a time while unfinished, then kept with what follows.
      {"a long line cut short, then ended", "", std::string(1200000, 'L') + "\n" + lines_of(20, 100), 4096},
      {"a long unfinished last line", "", many + std::string(1500000, 'U'), 4096},
      {"a long ended last line", "", many + std::string(1500000, 'E') + "\n", 4096},
      {"the bound's line refused at exactly 1 MiB", "", std::string(1048575, 'B') + "\n" + many, 4096},
      {"empty pieces", "a\n", "", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer one_by_one, at_once;
    one_by_one.append(as_bytes(c.before));
    at_once.append(as_bytes(c.before));
    auto pieces = pieces_of(c.pass, c.piece);
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2), Bytes{});
    for (const auto& p : pieces) one_by_one.append(p);
    at_once.append_all(pieces);
    EXPECT_EQ(at_once.lines, one_by_one.lines);
    EXPECT_EQ(at_once.total_size, one_by_one.total_size);
    EXPECT_EQ(at_once.last_line_incomplete, one_by_one.last_line_incomplete);
  }
}

TEST(OutputBuffer, RecentOutputTakesWholeLinesUpTo8192) {
  OutputBuffer empty;
  EXPECT_TRUE(empty.recent_output().empty());

  OutputBuffer buf;
  buf.append(as_bytes(std::string(4999, 'a') + "\n" + std::string(2999, 'b') + "\n" + std::string(999, 'c') + "\n"));
  Bytes recent = buf.recent_output();
  EXPECT_EQ(recent.size(), 4000u);
  EXPECT_EQ(str(recent), std::string(2999, 'b') + "\n" + std::string(999, 'c') + "\n");

  // A newest line above the limit gives its tail, started on a character boundary.
  for (size_t skip : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(skip);
    std::string line(10000 - 8192, 'z');
    std::string tail(8192, 'y');
    // Lead byte of a 4-byte character just before the cut, its continuation bytes after it.
    if (skip > 0) line.back() = static_cast<char>(0xF0);
    for (size_t k = 0; k < skip; ++k) tail[k] = static_cast<char>(0x90);
    OutputBuffer big;
    big.append(as_bytes(line + tail));
    Bytes r = big.recent_output();
    EXPECT_EQ(r.size(), 8192 - skip);
    EXPECT_EQ(str(r), tail.substr(skip));
  }
}

TEST(Utf8Split, IncompleteLastCharactersAreHeldBack) {
  struct Case {
    const char* name;
    std::string chunk;
    bool check_prefix;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"e-acute split after its lead byte", "caf\xC3", true, 3},
      {"its second half with the held tail", "\xC3\xA9!", false, std::nullopt},
      {"two bytes of a three-byte character", "\xE2\x82", true, 0},
      {"a whole euro sign", "\xE2\x82\xAC", true, std::nullopt},
      {"three bytes of a four-byte character", "x\xF0\x9F\x98", true, 1},
      {"ends in FF", "abc\xFF", true, std::nullopt},
      {"ends in ASCII", "abc", true, std::nullopt},
      {"only continuation bytes", "\x80\x80\x80", true, std::nullopt},
      {"invalid text before the cut", "\xFF\xFE\xC3", true, std::nullopt},
      {"invalid text before the cut after a held tail", "\xFF\xFE\xC3", false, 2},
      {"empty", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_split_point(as_bytes(c.chunk), c.check_prefix), c.want);
  }
}

}  // namespace
