#pragma once

// Processes of the own executable.

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace common {

// Another process of this executable whose arguments hold `arg`; with `same_user`,
// only processes of the effective user. Found by /proc/PID/exe, never by name.
bool is_other_instance_running(std::string_view arg, bool same_user);
// Pids of processes of this executable whose arguments hold `arg`.
std::vector<pid_t> find_own_processes(std::string_view arg, std::optional<uid_t> uid);
// Starts the own program with the arguments; does not wait for it.
wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args);

}  // namespace common
