#pragma once

// The per-user socket directory is /tmp/{app}-{uid}, or when another user holds
// that name, /run/user/{uid}/{app} or a private directory recorded by the user's
// listener in its configuration directory ("ipc_dir"). `ipc::socket_dir` and
// `ipc::get_path` (wyq_common/config.h) resolve it for clients.

#include <string>
#include <string_view>

namespace ipc {

// As get_path, for the listener: when the per-user name is held by another user
// and no runtime directory exists, makes a private directory and records it.
std::string get_listen_path(std::string_view postfix);

}  // namespace ipc
