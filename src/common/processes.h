#pragma once

// Processes of the own executable, and the commands that carry the user's
// configuration over to root when the system service is installed or removed.

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/config.h"
#include "wyq_common/error.h"

namespace common {

// Another process of this executable whose arguments hold `arg`; with `same_user`,
// only processes of the effective user. Found by /proc/PID/exe, never by name.
bool is_other_instance_running(std::string_view arg, bool same_user);
// Pids of processes of this executable whose arguments hold `arg`.
std::vector<pid_t> find_own_processes(std::string_view arg, std::optional<uid_t> uid);
// Starts the own program (APPDIR/AppRun when running from an AppImage tree) with
// the arguments; the caller owns the child and reaps it.
wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args);

// Sets "stop-service" and returns the shell text that copies this user's two
// configuration files to root's; empty when there is nothing to copy.
std::string stop_service_config_commands(bool stop);
// The copy commands for `home` and `config`, every path quoted for the shell;
// empty for an empty home, "/root", or a device without identity.
std::string config_copy_commands(std::string_view home, const wyq_common::config::Config& config);

}  // namespace common
