#pragma once

// Whom the shells of a terminal login run as. A server that runs as root must not
// hand a root shell to whoever knows the device password: it runs the shells as
// the OS account the login names once the system has checked its password, or as
// the active desktop user when the login names none; as root only when root's own
// password was given.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/users.h"
#include "wyq_common/error.h"

namespace server {

inline constexpr std::string_view kOsLoginFailed = "Wrong OS user name or password";
inline constexpr std::string_view kOsLoginRequired = "The terminal needs the user name and password of an OS account";

// Checks an OS user name and password (platform::verify_os_login, or a test's).
using OsLoginCheck = std::function<wyq_common::Result<void>(std::string_view user, std::string_view password)>;

struct TerminalUserChoice {
  // The account to switch to; nothing: the server's own user.
  std::optional<platform::UserEntry> run_as;
  // Set when refused: the login error for the peer.
  std::string refusal;
  // A credential was given and failed: it counts against the address.
  bool failed_credential = false;
};

// The choice for a server running as `server_uid`, with the login's `os_user` and
// `os_password` (empty when absent) and the active desktop user's name.
TerminalUserChoice choose_terminal_user(uid_t server_uid, std::string_view os_user, std::string_view os_password,
                                        std::string_view desktop_user, const OsLoginCheck& check);

}  // namespace server
