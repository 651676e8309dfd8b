#include <gmock/gmock.h>

#include <deque>
#include <random>

#include "base/terminal/terminal.h"
#include "message.wyq.h"
#include "wire_test_util.h"
#include "wyq_common/compress/compress.h"

namespace {

using namespace base::terminal;
using wire_test::encode_hex;
using wire_test::hex;

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

TEST(TerminalWire, OpenAndResizeShareTheLayout) {
  message::OpenTerminal open;
  open.terminal_id = 1;
  open.rows = 24;
  open.cols = 80;
  message::TerminalAction action;
  action.set_open(open);
  EXPECT_EQ(encode_hex(action), "0a 06 08 01 10 18 18 50");
  message::ResizeTerminal resize;
  resize.terminal_id = 1;
  resize.rows = 24;
  resize.cols = 80;
  action.set_resize(resize);
  EXPECT_EQ(encode_hex(action), "1a 06 08 01 10 18 18 50");
}

TEST(TerminalWire, CloseOfIdZeroIsPresent) {
  message::TerminalAction action;
  action.set_close(message::CloseTerminal());
  EXPECT_EQ(encode_hex(action), "22 00");
  auto back = message::TerminalAction::parse_from_bytes(hex("22 00"));
  ASSERT_TRUE(back && back->has_close());
  EXPECT_EQ(back->close().terminal_id, 0);
  // open, then close in the same action: only close stays
  auto both = message::TerminalAction::parse_from_bytes(hex("0a 06 08 01 10 18 18 50 22 02 08 01"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->union_case(), message::TerminalAction::UnionCase::kClose);
}

TEST(TerminalWire, PersistentSessionsPackedOrNot) {
  message::TerminalOpened opened;
  opened.persistent_sessions = {2, 3};
  EXPECT_EQ(encode_hex(opened), "32 02 02 03");
  for (auto input : {"32 02 02 03", "30 02 30 03", "30 02 32 01 03"}) {
    auto back = message::TerminalOpened::parse_from_bytes(hex(input));
    ASSERT_TRUE(back) << input;
    EXPECT_EQ(back->persistent_sessions, (std::vector<int32_t>{2, 3})) << input;
  }
}

TEST(TerminalWire, ClosedAndData) {
  EXPECT_EQ(encode_hex(closed_by_request(0, true)), "10 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(encode_hex(closed_by_request(2, false)), "08 02");
  message::TerminalData data;
  data.terminal_id = 1;
  data.data = base::wire::Bytes{0x6c, 0x73, 0x0d};
  EXPECT_EQ(encode_hex(data), "08 01 12 03 6c 73 0d");
  data.compressed = true;
  EXPECT_EQ(encode_hex(data), "08 01 12 03 6c 73 0d 18 01");
}

TEST(TerminalOutput, CompressionRule) {
  struct Case {
    std::vector<uint8_t> piece;
    bool compressed;
  } cases[] = {
      {std::vector<uint8_t>(512, 'a'), false},  // at the threshold: as it is
      {std::vector<uint8_t>(513, 'a'), true},
      {random_bytes(513), false},  // does not shrink
      {{}, false},
  };
  for (const auto& c : cases) {
    auto out = output_data(5, c.piece);
    EXPECT_EQ(out.terminal_id, 5);
    ASSERT_EQ(out.compressed, c.compressed) << c.piece.size();
    if (c.compressed) {
      EXPECT_LT(out.data.size(), c.piece.size());
      auto plain = wyq_common::compress::decompress(out.data.span());
      ASSERT_TRUE(plain);
      EXPECT_EQ(*plain, c.piece);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(out.data.span().begin(), out.data.span().end()), c.piece);
    }
  }
}

TEST(TerminalReplay, WholePiecesWithinTheLimit) {
  std::deque<std::vector<uint8_t>> history{std::vector<uint8_t>(200, 'o'), std::vector<uint8_t>(8000, 'x'), text("ab"), text("cd")};
  auto replay = replay_output(history);
  ASSERT_EQ(replay.size(), 8004u);  // the oldest piece would pass the limit
  EXPECT_EQ(std::string(replay.end() - 4, replay.end()), "abcd");

  std::vector<std::vector<uint8_t>> exact{std::vector<uint8_t>(8190, 'y'), text("zz")};
  EXPECT_EQ(replay_output(exact).size(), 8192u);
  EXPECT_TRUE(replay_output(std::vector<std::vector<uint8_t>>{}).empty());
}

TEST(TerminalReplay, LongNewestPieceStartsOnACharacterBoundary) {
  // The cut falls 0 to 3 bytes into a four-byte character, or into a run of
  // stray continuation bytes, of which at most three are dropped.
  struct Case {
    std::vector<uint8_t> head;  // the bytes right at the cut
    size_t expected;
  } cases[] = {
      {{'a', 'b', 'c', 'd'}, 8192},
      {{0x9f, 0x98, 0x80, 'd'}, 8189},  // the last three bytes of U+1F600
      {{0x98, 0x80, 'c', 'd'}, 8190},
      {{0x80, 'b', 'c', 'd'}, 8191},
      {{0xf0, 0x9f, 0x98, 0x80}, 8192},  // a lead byte is a boundary
      {{0x80, 0x80, 0x80, 0x80}, 8189},  // invalid text: never more than three
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> piece(10000, 'q');
    std::copy(c.head.begin(), c.head.end(), piece.end() - 8192);
    std::vector<std::vector<uint8_t>> history{text("older"), piece};
    auto replay = replay_output(history);
    EXPECT_EQ(replay.size(), c.expected);
    EXPECT_TRUE(std::equal(replay.rbegin(), replay.rend(), piece.rbegin()));
  }
}

TEST(TerminalAnswers, OpenedTexts) {
  auto fresh = opened(3, 1234, "svc", OpenKind::kNew);
  EXPECT_TRUE(fresh.success);
  EXPECT_EQ(fresh.message, "Terminal opened");
  EXPECT_FALSE(fresh.replay_terminal_output);
  EXPECT_EQ(fresh.pid, 1234u);
  EXPECT_EQ(fresh.service_id, "svc");
  auto empty = opened(3, 1, "svc", OpenKind::kReattached);
  EXPECT_EQ(empty.message, "Reconnected to existing terminal");
  EXPECT_FALSE(empty.replay_terminal_output);
  auto pending = opened(3, 1, "svc", OpenKind::kReattachedWithReplay);
  EXPECT_EQ(pending.message, "Reconnected to existing terminal with pending output");
  EXPECT_TRUE(pending.replay_terminal_output);

  auto missing = service_not_found("abc");
  EXPECT_EQ(missing.terminal_id, 0);
  EXPECT_EQ(missing.message, "Terminal service abc not found");
  EXPECT_EQ(action_failed(kOpenPtyFailed).message, "Failed to handle action: Failed to open PTY");
}

TEST(TerminalAnswers, PtyTakesLow16Bits) {
  EXPECT_EQ(pty_cells(65616), 80);
  EXPECT_EQ(pty_cells(24), 24);
  EXPECT_EQ(pty_cells(65536), 0);
}

TEST(TerminalShell, Choice) {
  struct Case {
    std::optional<std::string_view> var;
    std::vector<std::string> present;
    std::string expected;
  } cases[] = {
      {"/usr/bin/fish", {"/bin/bash"}, "/usr/bin/fish"},
      {"", {"/bin/bash", "/bin/zsh"}, "/bin/bash"},
      {std::nullopt, {"/bin/zsh"}, "/bin/zsh"},
      {std::nullopt, {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return std::ranges::find(c.present, p) != c.present.end(); };
    EXPECT_EQ(choose_shell(c.var, exists), c.expected);
  }
}

TEST(TerminalSession, UnsupportedNoticeAndServiceOption) {
  auto recent = unsupported_notice(1004001);
  EXPECT_EQ(recent.title, "Error");
  EXPECT_EQ(recent.text, "Remote terminal is not supported by the remote side");
  auto old = unsupported_notice(1004000);
  EXPECT_EQ(old.title, "Remote terminal not supported");
  EXPECT_EQ(old.text, "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher.");
  EXPECT_EQ(service_id_option(true), "terminal-admin-service-id");
  EXPECT_EQ(service_id_option(false), "terminal-service-id");
}

}  // namespace
