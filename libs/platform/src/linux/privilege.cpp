// The requesting side of the privilege helper.

#include "platform/privilege.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/processes.h"

extern char** environ;

namespace platform::linux {

using wyq_common::Error;
using wyq_common::Result;

std::string privileged_helper_mode(const std::vector<std::string>& own_args) {
  if (own_args.size() < 2) return "gui";
  const std::string& first = own_args[1];
  if (first.size() >= 2 && first.starts_with("--") && first != "--no-server" && first != "--tray") return "cmd";
  return "gui";
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {} (SIG{})", WTERMSIG(status), name ? name : "?");
  }
  return fmt::format("unrecognised wait status: {}", status);
}

Result<void> run_privileged_helper(const std::string& exe, const std::string& mode,
                                   const std::vector<std::string>& commands) {
  std::vector<std::string> args = {exe, "-gtk-sudo", mode};
  args.insert(args.end(), commands.begin(), commands.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Standard streams are inherited: in "cmd" mode the helper talks on our terminal.
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(Error{fmt::format("Failed to start {}: {}", exe, std::strerror(rc))});
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return std::unexpected(Error{fmt::format("Failed to wait for {}: {}", exe, std::strerror(errno))});
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(Error{fmt::format("child exited with status: {}", wait_status_text(status))});
}

Result<void> run_cmds_privileged(const std::vector<std::string>& commands) {
  auto exe = platform::current_exe();
  if (!exe) return std::unexpected(Error{"Cannot find the program's own path"});
  return run_privileged_helper(*exe, privileged_helper_mode(platform::process_arguments(::getpid())), commands);
}

}  // namespace platform::linux
