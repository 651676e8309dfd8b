#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes.h"

namespace {

// A copy of this test program started as a child waits here, before any test
// runs, until it is killed or its standard input closes.
const bool kChildWaits = [] {
  if (const char* mode = std::getenv("PT_PLATFORM_TEST_CHILD"); mode && std::string(mode) == "wait") {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  return false;
}();

struct Child {
  pid_t pid = -1;
  int stdin_w = -1;
};

Child start_copy(const std::string& first_arg) {
  int fds[2];
  // Close-on-exec, so no other child keeps the write end open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const std::string exe = platform::current_exe().value_or("");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[1]);
    ::setenv("PT_PLATFORM_TEST_CHILD", "wait", 1);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(first_arg.c_str()), const_cast<char*>("--server"),
                    nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  ::close(fds[0]);
  return {pid, fds[1]};
}

bool wait_exec(pid_t pid, const std::string& first_arg) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto args = platform::process_arguments(pid);
    if (args.size() >= 2 && args[1] == first_arg) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(KillServerProcesses, EndsOnlyServerCopiesOfThisProgram) {
  Child server = start_copy("--server");
  Child other = start_copy("--tray");  // holds "--server" later in its arguments
  ASSERT_TRUE(wait_exec(server.pid, "--server"));
  ASSERT_TRUE(wait_exec(other.pid, "--tray"));
  // A process of another program with "--server" as its first argument.
  pid_t foreign = ::fork();
  if (foreign == 0) {
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("read x"),
                    const_cast<char*>("--server"), nullptr};
    int fds[2];
    if (::pipe(fds) == 0) ::dup2(fds[0], 0);
    ::execv("/bin/sh", argv);
    ::_exit(127);
  }

  platform::linux::kill_server_processes();

  int status = 0;
  ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The others still run: their state is not "exited".
  EXPECT_EQ(::waitpid(other.pid, &status, WNOHANG), 0);
  EXPECT_EQ(::waitpid(foreign, &status, WNOHANG), 0);
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, &status, 0);
  ::close(other.stdin_w);
  ::close(server.stdin_w);
  EXPECT_EQ(::waitpid(other.pid, &status, 0), other.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
