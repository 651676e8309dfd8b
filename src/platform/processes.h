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
// Processes other than this one whose executable is `exe`, one of whose arguments
// after the first is `arg`, owned by `uid` when given.
std::vector<pid_t> find_processes_of_exe(std::string_view exe, std::string_view arg, std::optional<uid_t> uid);

}  // namespace platform

namespace platform::linux {

// Ends with SIGKILL every other process whose executable is this program and
// whose first argument is "--server" (through a pidfd where the kernel has them,
// so a recycled pid is never hit). Found through /proc, never by process names.
void kill_server_processes();

}  // namespace platform::linux
