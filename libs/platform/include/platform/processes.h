#pragma once

// Processes found through the /proc file system, by executable, never by name.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The /proc file system: "/proc" unless a test points it at a recorded tree.
const std::string& proc_root();
void set_proc_root(std::string root);

// Target of <proc>/self/exe; none when it cannot be read.
std::optional<std::string> current_exe();
// The argument vector of a process; empty when it has gone.
std::vector<std::string> process_arguments(pid_t pid);
// The executable of a process with symbolic links resolved; the link's text when it
// cannot be resolved (a deleted file); empty when not even that can be read.
std::string canonical_exe(pid_t pid);
// The login-session id of a process (the session field of <proc>/PID/stat).
std::optional<pid_t> process_session_id(pid_t pid);

struct ProcessInfo {
  pid_t pid = 0;
  std::string exe;  // as canonical_exe gives it
  std::vector<std::string> args;
  std::optional<pid_t> session;
  std::optional<uid_t> uid;  // owner of <proc>/PID
};
// The processes running now, this one included.
std::vector<ProcessInfo> process_snapshot();

}  // namespace platform

namespace platform::linux {

// Ends with SIGKILL every other process whose executable is this program and
// whose first argument is "--server" (through a pidfd where the kernel has them,
// so a recycled pid is never hit). Found through /proc, never by process names.
void kill_server_processes();

}  // namespace platform::linux
