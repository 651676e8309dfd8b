#pragma once

// Processes of the own executable, and the commands that carry the user's
// configuration over to root when the system service is installed or removed.

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install_service.h"
#include "platform/processes.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"

namespace common {

// Another process of this executable (by its canonical path, never by name) runs
// in `role`: its first argument equals the role; for an empty role, it has no
// first argument or one that is not a switch ("--..."), i.e. a desktop window.
// With `same_session`, only processes of the caller's login session count.
bool is_other_instance_running(std::string_view role, bool same_session);
// The same test among the processes of the effective user only.
bool is_other_instance_running_for_user(std::string_view role);

// Which other processes the two tests above look at.
enum class InstanceScope { Everyone, SameSession, SameUser };
// The decision over a snapshot for the process `self_pid` running `self_exe`
// (canonical) as `self_uid`. An empty path never matches.
bool other_instance_in(const std::vector<platform::ProcessInfo>& processes, std::string_view self_exe, pid_t self_pid,
                       uid_t self_uid, std::string_view role, InstanceScope scope);
// The program a new process of this one runs: $APPIMAGE when set (the child may
// outlive this process's mount of the image), else APPDIR/AppRun when it exists,
// else the running executable; nothing when none is found.
std::optional<std::string> self_launcher();
// Starts the own program (`self_launcher`) with the arguments, and `input` as its
// standard input when given (at most 4096 bytes); the caller owns the child and reaps it.
wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args,
                                     std::optional<std::string_view> input = std::nullopt);

// Sets "stop-service" and returns the shell text that copies this user's two
// configuration files to root's; empty when there is nothing to copy.
std::string stop_service_config_commands(bool stop);
// What installing and removing the system service needs of the configuration store.
platform::linux::InstallHooks service_install_hooks();
// The copy commands for `home` and `config`, every path quoted for the shell;
// empty for an empty home, "/root", or a device without identity.
std::string config_copy_commands(std::string_view home, const wyq_common::config::Config& config);

}  // namespace common
