#pragma once

// Who may use the protected channels: root or the active desktop user, running
// this very executable.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace ipc::ipc_auth {

// Owner of the active graphical session, or none.
std::optional<uint32_t> active_user_uid();
// Where the active session's uid text comes from (the session queries, or a test).
void set_active_uid_text_source(std::function<std::string()> source);

// The peer's executable is the same file as ours (path, device and inode).
wyq_common::Result<void> verify_peer_executable(int32_t pid, std::string_view postfix);
wyq_common::Error error_peer_pid_unresolved(std::string_view postfix);
void log_rejected_uinput_peer(std::string_view postfix, std::optional<uint32_t> peer_uid,
                              std::optional<uint32_t> active_uid);

// The check run on each connection accepted on a protected channel; true admits it.
bool check_protected_peer(int fd, std::string_view postfix);

// The refusal throttles read this clock (tests drive it).
void set_throttle_clock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace ipc::ipc_auth
