// A shell on a real pty driven through the terminal's reader and writer threads.

#include "server/terminal/terminal_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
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

// A 4 MiB line typed into a canonical-mode program: the line stops at what the
// kernel's line holds, the program reads it at once, and the next line is whole.
TEST_F(TerminalPty, AnEndlessLineInCanonicalModeStopsAtTheLineCap) {
  start();
  type("read -r line; echo \"L\"EN=${#line}.\n");
  EXPECT_TRUE(wait_for("\r\n")) << out_;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string big(4u << 20, 'x');
  for (size_t at = 0; at < big.size(); at += 65536) {
    while (io_.input->try_send(bytes_of(big.substr(at, 65536))) == Offer::Full) std::this_thread::sleep_for(1ms);
  }
  type("\n");
  EXPECT_TRUE(wait_for("LEN=4095.", 0, 30s)) << out_.substr(out_.size() > 200 ? out_.size() - 200 : 0);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "a 4 MiB line took " << took << " s\n";
  EXPECT_LT(took, 5.0);
  type("echo \"N\"EXT=$((2+3)).\n");
  EXPECT_TRUE(wait_for("NEXT=5.")) << out_;
}

TEST(TerminalLineCap, WhatFitsTheLineUnderTheTerminalsSettings) {
  struct termios tty {};
  tty.c_iflag = ICRNL;
  tty.c_lflag = ICANON | ISIG;
  tty.c_cc[VERASE] = 0x7f;
  tty.c_cc[VKILL] = 0x15;
  tty.c_cc[VINTR] = 0x03;
  tty.c_cc[VEOF] = 0x04;
  const std::string full(kCanonicalLineCap, 'a');
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"a short line", "ls\n", "ls\n"},
      {"a line at the cap", full + "\n", full + "\n"},
      {"past the cap up to its end", full + "bcd\nok\n", full + "\nok\n"},
      {"a return ends it too", full + "b\rok", full + "\rok"},
      {"an erase makes room", full + "\x7f" + "b", full + "\x7f" + "b"},
      {"kill and interrupt start afresh", full + "\x15" + full + "\x03" + "i", full + "\x15" + full + "\x03" + "i"},
      {"what follows a kill counts anew", full + "\x15" + "k" + full, full + "\x15" + "k" + full.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CanonicalLineCap cap;
    const Bytes got = cap.fit(bytes_of(c.in), tty);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.out);
  }
  // Across chunks, as the writer sees them.
  CanonicalLineCap cap;
  EXPECT_EQ(cap.fit(bytes_of(full), tty).size(), kCanonicalLineCap);
  EXPECT_EQ(cap.fit(bytes_of("more"), tty).size(), 0u);
  EXPECT_EQ(cap.dropped(), 4u);
  EXPECT_EQ(cap.fit(bytes_of("\nnew"), tty).size(), 4u);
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
