// The requests of one terminal service against real shells, and its loop pass.

#include "server/terminal/terminal_sessions.h"

#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "server/terminal/terminal_service.h"
#include "wyq_common/log.h"

extern char** environ;

namespace {

// A plain shell: the dotfiles of whoever runs the tests take no part.
struct PlainShell {
  test::ScopedEnv shell{"SHELL", "/bin/sh"};
};

using namespace server::terminal_service;
using namespace std::chrono_literals;

constexpr const char* kService = "ts_test";

message::TerminalAction open_action(int32_t id, uint32_t rows = 24, uint32_t cols = 80) {
  message::TerminalAction a;
  a.mut_open().terminal_id = id;
  a.mut_open().rows = rows;
  a.mut_open().cols = cols;
  return a;
}

message::TerminalAction data_action(int32_t id, std::string_view text, bool compressed = false) {
  message::TerminalAction a;
  a.mut_data().terminal_id = id;
  a.mut_data().data = base::wire::Bytes(text);
  a.mut_data().compressed = compressed;
  return a;
}

message::TerminalAction close_action(int32_t id) {
  message::TerminalAction a;
  a.mut_close().terminal_id = id;
  return a;
}

class TerminalSessionsTest : public ::testing::Test {
 protected:
  PlainShell plain_shell_;
  void SetUp() override {
    clear_for_test();
    ASSERT_TRUE(attach_service(kService, false).has_value());
  }
  void TearDown() override { clear_for_test(); }

  message::TerminalResponse must_answer(const message::TerminalAction& a) {
    auto r = handle_action(kService, a);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r.has_value() && r->has_value() ? **r : message::TerminalResponse{};
  }
  void no_answer(const message::TerminalAction& a) {
    auto r = handle_action(kService, a);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->has_value());
  }
  // Runs loop passes until `marker` shows in the forwarded output (or, with an
  // empty marker, until a shell is reported closed).
  bool pump_until(const std::string& marker, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& r : run_pass(kService)) {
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
  SessionPtr session(int32_t id) {
    auto service = get_service(kService);
    std::lock_guard lock(service->mu);
    auto it = service->sessions.find(id);
    return it == service->sessions.end() ? nullptr : it->second;
  }
  size_t session_total() {
    auto service = get_service(kService);
    std::lock_guard lock(service->mu);
    return service->sessions.size();
  }

  std::string out_;
  std::optional<int32_t> closed_code_;
};

TEST_F(TerminalSessionsTest, OpenTypeResizeReattachAndExit) {
  auto opened = must_answer(open_action(1, 24, 80));
  ASSERT_TRUE(opened.has_opened());
  EXPECT_TRUE(opened.opened().success);
  EXPECT_EQ(opened.opened().message, "Terminal opened");
  EXPECT_FALSE(opened.opened().replay_terminal_output);
  EXPECT_TRUE(opened.opened().persistent_sessions.empty());
  EXPECT_GT(opened.opened().pid, 0u);
  EXPECT_EQ(opened.opened().service_id, kService);

  // The flag is not consulted: the bytes reach the shell as they came.
  no_answer(data_action(1, "echo $((6*7))\n", true));
  EXPECT_TRUE(pump_until("42\r\n")) << out_;
  message::TerminalAction resize;
  resize.mut_resize().terminal_id = 1;
  resize.mut_resize().rows = 70000;  // the low 16 bits: 4464
  resize.mut_resize().cols = 100;
  no_answer(resize);
  no_answer(data_action(1, "stty size\n"));
  EXPECT_TRUE(pump_until("4464 100\r\n")) << out_;

  // A viewer that comes back gets what it missed from the history.
  no_answer(data_action(1, "echo missed-$((1+1))\n"));
  message::TerminalResponse again;
  std::string replay;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       replay.find("missed-2") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    again = must_answer(open_action(1));
    auto pass = run_pass(kService);
    ASSERT_FALSE(pass.empty());
    ASSERT_TRUE(pass.front().has_data());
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
  EXPECT_EQ(session_total(), 0u);
}

// A shell that cannot start fails the open, instead of "Terminal opened" and then
// a close with status 127; a shell that can start afterwards still opens.
TEST_F(TerminalSessionsTest, AShellThatCannotStartFailsTheOpen) {
  for (const char* shell : {"/nonexistent/shell", "/etc/hostname", "/"}) {
    test::ScopedEnv missing("SHELL", shell);
    auto r = handle_action(kService, open_action(1));
    ASSERT_FALSE(r.has_value()) << shell;
    EXPECT_EQ(r.error().message, "Failed to spawn command") << shell;
    EXPECT_EQ(session_total(), 0u) << shell;
  }
  auto opened = must_answer(open_action(1));
  ASSERT_TRUE(opened.has_opened());
  EXPECT_TRUE(opened.opened().success);
}

TEST_F(TerminalSessionsTest, CloseKillsAndUnknownIdsAreIgnored) {
  no_answer(data_action(9, "ls\n"));
  no_answer(close_action(9));

  auto opened = must_answer(open_action(9));
  ASSERT_TRUE(opened.opened().success);
  auto closed = must_answer(close_action(9));
  ASSERT_TRUE(closed.has_closed());
  EXPECT_EQ(closed.closed().terminal_id, 9);
  EXPECT_EQ(closed.closed().exit_code, -1);
  EXPECT_EQ(session_total(), 0u);
  // The kill waited for the shell: it is gone, not left as a zombie.
  EXPECT_NE(::kill(static_cast<pid_t>(opened.opened().pid), 0), 0);
}

TEST_F(TerminalSessionsTest, AThirtyThirdSessionIsRefusedThroughOpened) {
  for (int32_t id = 1; id <= 32; ++id) ASSERT_TRUE(must_answer(open_action(id)).opened().success) << id;
  auto refused = must_answer(open_action(33));
  ASSERT_TRUE(refused.has_opened());
  EXPECT_FALSE(refused.opened().success);
  EXPECT_EQ(refused.opened().message, "Maximum number of terminal sessions (32) reached");
  EXPECT_EQ(session_total(), 32u);
  // A known id still re-attaches.
  EXPECT_TRUE(must_answer(open_action(5)).opened().success);
}

TEST_F(TerminalSessionsTest, AReconnectionTakesOverTheOldestSessionUnderTheNewId) {
  wyq_common::log::Capture logs;
  ASSERT_TRUE(must_answer(open_action(3)).opened().success);
  // Without a reconnection a new id is another shell.
  ASSERT_EQ(must_answer(open_action(7)).opened().message, "Terminal opened");
  const uint32_t pid3 = session(3)->pid;

  ASSERT_TRUE(attach_service(kService, true).has_value());
  auto taken = must_answer(open_action(1));
  ASSERT_TRUE(taken.has_opened());
  EXPECT_EQ(taken.opened().pid, pid3);
  EXPECT_EQ(taken.opened().persistent_sessions, std::vector<int32_t>{7});
  EXPECT_EQ(logs.count("Remapping persistent session 3 -> 1 for reconnection"), 1u);
  EXPECT_EQ(session(3), nullptr);
  // The flag is cleared: the next new id is a new shell.
  auto fresh = must_answer(open_action(2));
  EXPECT_EQ(fresh.opened().message, "Terminal opened");
  EXPECT_NE(fresh.opened().pid, pid3);
  EXPECT_TRUE(fresh.opened().persistent_sessions.empty());
}

TEST_F(TerminalSessionsTest, AfterAnAttachOutputOfAnUnopenedSessionOnlyGoesToTheHistory) {
  ASSERT_TRUE(must_answer(open_action(4)).opened().success);
  ASSERT_TRUE(attach_service(kService, true).has_value());
  no_answer(data_action(4, "echo hidden-$((2+3))\n"));
  auto s = session(4);
  bool in_history = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !in_history && std::chrono::steady_clock::now() < deadline;) {
    for (auto& r : run_pass(kService)) EXPECT_FALSE(r.has_data());
    std::lock_guard lock(s->mu);
    auto recent = s->output_buffer.recent_output();
    in_history = std::string(recent.begin(), recent.end()).find("hidden-5") != std::string::npos;
    if (!in_history) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(in_history);
}

struct RedrawCase {
  uint32_t rows;
  uint16_t temp_rows;  // 0: no resize at all
};

TEST_F(TerminalSessionsTest, AReattachRedrawsByTwoResizesOnePassApart) {
  for (const RedrawCase c : {RedrawCase{24, 23}, RedrawCase{2, 3}, RedrawCase{0, 0}}) {
    SCOPED_TRACE(c.rows);
    clear_for_test();
    ASSERT_TRUE(attach_service(kService, false).has_value());
    ASSERT_TRUE(must_answer(open_action(1, c.rows, 80)).opened().success);
    ASSERT_TRUE(must_answer(open_action(1)).has_opened());
    auto s = session(1);
    auto rows_now = [&] {
      struct winsize ws {};
      std::lock_guard lock(s->mu);
      ::ioctl(s->pty, TIOCGWINSZ, &ws);
      return ws.ws_row;
    };
    wyq_common::log::Capture logs;
    (void)run_pass(kService);
    EXPECT_EQ(rows_now(), c.temp_rows ? c.temp_rows : c.rows);
    (void)run_pass(kService);
    EXPECT_EQ(rows_now(), c.rows);
    (void)run_pass(kService);
    (void)run_pass(kService);
    EXPECT_EQ(logs.count("Terminal 1 SIGWINCH phase 1 (temp resize) failed after 3 attempts, giving up"),
              c.temp_rows ? 0u : 1u);
  }
}

TEST_F(TerminalSessionsTest, AnInputRequestOverTheBudgetIsRefusedWhole) {
  ASSERT_TRUE(must_answer(open_action(1)).opened().success);
  const std::string huge(kInputChannelBytes + 1, 'x');
  auto refused = must_answer(data_action(1, huge));
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().terminal_id, 1);
  EXPECT_EQ(refused.error().message, "Terminal input buffer full");
  // The shell still takes what fits.
  no_answer(data_action(1, "echo fine-$((3*3))\n"));
  EXPECT_TRUE(pump_until("fine-9\r\n")) << out_;
}

TEST(TerminalRegistryRequests, AnUnknownServiceIsNamedWhateverTheTerminalId) {
  clear_for_test();
  for (const auto& action : {open_action(5), data_action(5, "x"), close_action(5)}) {
    auto r = handle_action("ts_missing", action);
    ASSERT_TRUE(r.has_value() && r->has_value());
    ASSERT_TRUE((*r)->has_error());
    EXPECT_EQ((*r)->error().terminal_id, 0);
    EXPECT_EQ((*r)->error().message, "Terminal service ts_missing not found");
  }
  EXPECT_EQ(get_service("ts_missing"), nullptr);
}

TEST(TerminalRegistryRequests, SessionCountAddsShellsNotYetReaped) {
  clear_for_test();
  EXPECT_EQ(session_count(), 0u);
  ASSERT_TRUE(attach_service("ts_a", false).has_value());
  ASSERT_TRUE(attach_service("ts_b", true).has_value());
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  release_child(ShellChild{pid, std::nullopt});
  reap_pending_children();  // still running: it stays
  EXPECT_EQ(session_count(), 3u);
  ::kill(pid, SIGKILL);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       session_count() > 2 && std::chrono::steady_clock::now() < deadline;) {
    reap_pending_children();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(session_count(), 2u);
  clear_for_test();
}

TEST(TerminalRegistryRequests, RemovingAServiceEndsItsShells) {
  PlainShell plain;
  clear_for_test();
  ASSERT_TRUE(attach_service("ts_gone", false).has_value());
  auto opened = handle_action("ts_gone", open_action(1));
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  const auto pid = static_cast<pid_t>((*opened)->opened().pid);
  ASSERT_EQ(::kill(pid, 0), 0);
  remove_service("ts_gone");
  EXPECT_EQ(get_service("ts_gone"), nullptr);
  EXPECT_NE(::kill(pid, 0), 0);
  clear_for_test();
}

}  // namespace
