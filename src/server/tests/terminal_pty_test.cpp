// A shell on a real pty driven through the terminal's reader and writer threads.

#include "server/connection/terminal_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/terminal/terminal.h"

namespace {

using namespace server::terminal_service;
using namespace std::chrono_literals;

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class TerminalPty : public ::testing::Test {
 protected:
  void start(uint16_t rows = 24, uint16_t cols = 80) {
    auto shell = spawn_shell("/bin/sh", rows, cols);
    ASSERT_TRUE(shell.has_value()) << shell.error().message;
    shell_ = *shell;
    auto io = start_io_threads(shell_.master_fd, 1);
    ASSERT_TRUE(io.has_value()) << io.error().message;
    io_ = *io;
  }
  void TearDown() override {
    if (io_.input) io_.input->close_sender();
    if (io_.output) io_.output->close_receiver();
    if (shell_.pid > 0 && !reaped_) (void)kill_shell(shell_.pid);
    if (shell_.master_fd >= 0) close(shell_.master_fd);
  }
  void type(const std::string& s) { ASSERT_EQ(io_.input->try_send(bytes_of(s)), Offer::Accepted); }
  // Drains output until `marker` shows up after `from`, or the deadline passes.
  bool wait_for(const std::string& marker, size_t from = 0, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool got = false;
      while (auto chunk = io_.output->try_recv()) {
        out_.append(chunk->begin(), chunk->end());
        got = true;
      }
      if (out_.find(marker, from) != std::string::npos) return true;
      if (!got) {
        if (io_.output->sender_closed()) return out_.find(marker, from) != std::string::npos;
        std::this_thread::sleep_for(1ms);
      }
    }
    return false;
  }
  ShellProcess shell_;
  IoHandles io_;
  std::string out_;
  bool reaped_ = false;
};

TEST_F(TerminalPty, ShellAnswersResizesAndReportsItsExitCode) {
  start(24, 80);
  type("echo $((6*7))\n");
  EXPECT_TRUE(wait_for("42\r\n")) << out_;
  type("stty size\n");
  EXPECT_TRUE(wait_for("24 80\r\n")) << out_;
  EXPECT_EQ(base::terminal::pty_cells(70000), 4464);  // the wire's 32 bits, the pty's 16
  ASSERT_TRUE(resize_pty(shell_.master_fd, base::terminal::pty_cells(30), base::terminal::pty_cells(100)).has_value());
  type("stty size\n");
  EXPECT_TRUE(wait_for("30 100\r\n")) << out_;
  type("exit 3\n");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<int> code;
  while (!(code = try_reap(shell_.pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  reaped_ = code.has_value();
  EXPECT_EQ(code, 3);
}

TEST_F(TerminalPty, ChildStartsCleanWithoutOurDescriptorsMaskOrIgnoredSignals) {
  // An inheritable descriptor, a blocked and an ignored signal in the server.
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_quit = signal(SIGQUIT, SIG_IGN);
  std::string saved_term = std::getenv("TERM") ? std::getenv("TERM") : "";
  unsetenv("TERM");
  start();
  if (!saved_term.empty()) setenv("TERM", saved_term.c_str(), 1);
  signal(SIGQUIT, old_quit);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leak[0]);
  close(leak[1]);

  type("echo fds: $(ls /proc/self/fd | tr '\\n' ' ')end\n");
  EXPECT_TRUE(wait_for("fds: 0 1 2 3 end")) << out_;
  type("echo T=$TERM.\n");
  EXPECT_TRUE(wait_for("T=xterm-256color.")) << out_;
  // A program the shell starts sees no blocked or ignored signals.
  type("grep -E 'SigBlk|SigIgn' /proc/self/status | tr -s '\\t\\n' '  '; echo .\n");
  EXPECT_TRUE(wait_for("SigBlk: 0000000000000000 SigIgn: 0000000000000000 .")) << out_;
}

TEST_F(TerminalPty, BulkOutputArrivesWholeWhileAttached) {
  start();
  type("stty -echo -onlcr; printf 'BEGIN\\n'; seq 1 3000000; printf 'DONE\\n'\n");
  ASSERT_TRUE(wait_for("\nDONE\n", 0, 120s)) << out_.size();
  size_t begin = out_.find("BEGIN\n");
  ASSERT_NE(begin, std::string::npos);
  begin += 6;
  size_t end = out_.find("DONE\n", begin);
  std::string want;
  want.reserve(21000000);
  for (int i = 1; i <= 3000000; ++i) {
    want += std::to_string(i);
    want += '\n';
  }
  ASSERT_EQ(end - begin, want.size());  // 20888896, as `seq 1 3000000 | wc -c`
  EXPECT_TRUE(out_.compare(begin, end - begin, want) == 0);
}

TEST_F(TerminalPty, DetachedOutputIsDroppedRatherThanBlockingTheShell) {
  start();
  io_.attached->store(false);
  type("seq 1 3000000; echo DONE\n");
  // The shell gets through its output although nobody takes it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (io_.output->size() < kOutputChannelChunks && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(io_.output->size(), kOutputChannelChunks);
  type("exit 0\n");
  std::optional<int> code;
  while (!(code = try_reap(shell_.pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  reaped_ = code.has_value();
  EXPECT_EQ(code, 0);
}

TEST(TerminalInput, ARequestOverTheBudgetIsRefusedWhole) {
  InputChannel in(10);
  EXPECT_EQ(in.try_send(Bytes(6, 'a')), Offer::Accepted);
  EXPECT_EQ(in.try_send(Bytes(5, 'b')), Offer::Full);
  EXPECT_EQ(in.try_send(Bytes(4, 'c')), Offer::Accepted);
  EXPECT_EQ(in.recv()->size(), 6u);
  EXPECT_EQ(in.recv()->front(), 'c');
  in.close_sender();
  EXPECT_FALSE(in.recv().has_value());
  EXPECT_EQ(in.try_send(Bytes(1, 'd')), Offer::Closed);
}

}  // namespace
