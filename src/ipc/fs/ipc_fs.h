#pragma once

// The socket directories and pid files in the shared /tmp, handled through
// descriptors opened without following links.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace ipc::ipc_fs {

// A protected channel: "_service" or "_uinput_*".
bool is_protected_postfix(std::string_view postfix);

// Creates or checks the socket's directory; true when its owner or mode had to be changed.
wyq_common::Result<bool> ensure_secure_parent_dir(const std::string& socket_path, std::string_view postfix);
wyq_common::Result<void> remove_stale_socket(std::string_view postfix);
wyq_common::Result<void> scrub_parent_dir(const std::string& socket_path, std::string_view postfix);
wyq_common::Result<void> remove_parent_entry_at(int dir_fd, const std::string& parent, std::string_view entry);
wyq_common::Result<void> write_pid_file(const std::string& path);
// The pid recorded in a pid file; none for anything unusable.
std::optional<pid_t> read_pid_file(const std::string& path);
// The kernel's short command name of a process, from its stat record.
std::optional<std::string> process_comm(pid_t pid);

}  // namespace ipc::ipc_fs
