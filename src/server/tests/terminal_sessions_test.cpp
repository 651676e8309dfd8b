// The requests of one terminal service against real shells, and its loop pass.

#include "server/connection/terminal_sessions.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace server::terminal_service;
using namespace std::chrono_literals;

message::TerminalAction open_action(int32_t id, uint32_t rows = 24, uint32_t cols = 80) {
  message::TerminalAction a;
  a.mut_open().terminal_id = id;
  a.mut_open().rows = rows;
  a.mut_open().cols = cols;
  return a;
}

message::TerminalAction data_action(int32_t id, std::string_view text) {
  message::TerminalAction a;
  a.mut_data().terminal_id = id;
  a.mut_data().data = base::wire::Bytes(text);
  return a;
}

class TerminalSessionsTest : public ::testing::Test {
 protected:
  TerminalSessions sessions_{"ts_test"};
  std::string out_;
  std::optional<int32_t> closed_code_;

  message::TerminalResponse must_answer(const message::TerminalAction& a) {
    auto r = sessions_.handle(a);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r.has_value() && r->has_value() ? **r : message::TerminalResponse{};
  }
  void no_answer(const message::TerminalAction& a) {
    auto r = sessions_.handle(a);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->has_value());
  }
  // Runs loop passes until `marker` shows in the forwarded output (or the shell ends).
  bool pump_until(const std::string& marker, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& r : sessions_.pump()) {
        if (r.has_data()) {
          EXPECT_FALSE(r.data().compressed);  // short answers go out as they are
          out_.append(r.data().data.view());
        }
        if (r.has_closed()) closed_code_ = r.closed().exit_code;
      }
      if (!marker.empty() && out_.find(marker) != std::string::npos) return true;
      if (marker.empty() && closed_code_) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(TerminalSessionsTest, OpenTypeResizeReattachAndExit) {
  auto opened = must_answer(open_action(1, 24, 80));
  ASSERT_TRUE(opened.has_opened());
  EXPECT_TRUE(opened.opened().success);
  EXPECT_EQ(opened.opened().message, "Terminal opened");
  EXPECT_GT(opened.opened().pid, 0u);
  EXPECT_EQ(opened.opened().service_id, "ts_test");

  no_answer(data_action(1, "echo $((6*7))\n"));
  EXPECT_TRUE(pump_until("42\r\n")) << out_;
  message::TerminalAction resize;
  resize.mut_resize().terminal_id = 1;
  resize.mut_resize().rows = 30;
  resize.mut_resize().cols = 100;
  no_answer(resize);
  no_answer(data_action(1, "stty size\n"));
  EXPECT_TRUE(pump_until("30 100\r\n")) << out_;

  // A viewer that comes back gets what it missed from the history.
  sessions_.set_attached(false);
  no_answer(data_action(1, "echo missed-$((1+1))\n"));
  sessions_.set_attached(true);
  // Re-attach until the shell's answer is in the history (it may still be on its way).
  message::TerminalResponse again;
  std::string replay;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       replay.find("missed-2") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    again = must_answer(open_action(1));
    auto pass = sessions_.pump();
    ASSERT_FALSE(pass.empty());
    ASSERT_TRUE(pass.front().has_data());
    ASSERT_FALSE(pass.front().data().compressed);  // the short history goes out as it is
    replay = std::string(pass.front().data().data.view());
  }
  ASSERT_TRUE(again.has_opened());
  EXPECT_EQ(again.opened().message, "Reconnected to existing terminal with pending output");
  EXPECT_TRUE(again.opened().replay_terminal_output);
  EXPECT_EQ(again.opened().pid, opened.opened().pid);
  EXPECT_NE(replay.find("missed-2"), std::string::npos) << replay;
  EXPECT_LE(replay.size(), 8192u);

  no_answer(data_action(1, "exit 3\n"));
  EXPECT_TRUE(pump_until(""));
  EXPECT_EQ(closed_code_, 3);
  EXPECT_EQ(sessions_.size(), 0u);
}

TEST_F(TerminalSessionsTest, CloseKillsAndUnknownIdsAreIgnored) {
  no_answer(data_action(9, "ls\n"));
  message::TerminalAction close;
  close.mut_close().terminal_id = 9;
  no_answer(close);

  ASSERT_TRUE(must_answer(open_action(9)).opened().success);
  auto closed = must_answer(close);
  ASSERT_TRUE(closed.has_closed());
  EXPECT_EQ(closed.closed().terminal_id, 9);
  EXPECT_EQ(closed.closed().exit_code, -1);
  EXPECT_EQ(sessions_.size(), 0u);
}

TEST_F(TerminalSessionsTest, AThirtyThirdSessionIsRefusedThroughOpened) {
  for (int32_t id = 1; id <= 32; ++id) ASSERT_TRUE(must_answer(open_action(id)).opened().success) << id;
  auto refused = must_answer(open_action(33));
  ASSERT_TRUE(refused.has_opened());
  EXPECT_FALSE(refused.opened().success);
  EXPECT_EQ(refused.opened().message, "Maximum number of terminal sessions (32) reached");
  EXPECT_EQ(sessions_.size(), 32u);
  // A known id still re-attaches.
  EXPECT_TRUE(must_answer(open_action(5)).opened().success);
}

}  // namespace
