#pragma once

// Requests to the session server over the main channel. Until the local IPC
// exists they are answered by this process's own configuration, which is what
// each request falls back to when no server answers.

#include <map>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace ipc {

std::map<std::string, std::string> get_options();
wyq_common::Result<void> set_options(std::map<std::string, std::string> options);
// True when the permanent password was set.
wyq_common::Result<bool> sync_permanent_password_storage_from_daemon_blocking(std::string_view password);
wyq_common::Result<void> set_config(std::string_view name, std::string value);

}  // namespace ipc
