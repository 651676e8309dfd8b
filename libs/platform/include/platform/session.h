#pragma once

// The login session at the seat: which one is the active graphical session, its
// loginctl line, its display server; the shell, the home directory and the
// distribution. Answers fall back to defaults instead of failing.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command.h"
#include "platform/nologin.h"
#include "wyq_common/error.h"

namespace platform::linux {

// loginctl with the arguments (none: the session list), on the host when inside Flatpak.
wyq_common::Result<ProgramOutput> run_loginctl(const std::optional<std::vector<std::string>>& args = std::nullopt);
// The white-space separated columns `indexes` of a loginctl session line; empty
// texts for columns the line lacks.
std::vector<std::string> session_line_columns(std::string_view line, const std::vector<size_t>& indexes);
// The columns of the active session on seat0 (else of another active graphical
// session), one text per index; empty texts when there is none. With
// `skip_greeter`, a display manager's greeter on Wayland does not count.
std::vector<std::string> seat0_session_values(const std::vector<size_t>& indexes, bool skip_greeter);
bool is_session_active(std::string_view session_id);
// "wayland", "x11", ... in lower case; never empty.
std::string display_server_of_session(std::string_view session_id);
// The display server of the current session; callers compare with "wayland".
std::string detect_display_server();
// The shell's standard output, untrimmed; an error only when sh cannot be started.
wyq_common::Result<std::string> run_shell_command(std::string_view command_line);
std::optional<std::string> current_user_home_dir();
// The X display (":N") of a running Xwayland server, from "pgrep -a Xwayland".
std::optional<std::string> xwayland_display();
// The X display of an Xwayland server that `uid` runs, read from /proc: its first
// argument after the program, taken only when it is ":" and digits, so that the
// text is safe for DISPLAY. None when that user runs no such server.
std::optional<std::string> xwayland_display_of_user(uid_t uid);
// (name, version) of /etc/os-release, read once.
const std::pair<std::string, std::string>& os_release();
// Parses an os-release text; exposed for tests.
std::pair<std::string, std::string> parse_os_release(std::string_view text);

// Inside a Flatpak sandbox (FLATPAK_ID set or /.flatpak-info present).
using platform::is_flatpak;
// The active desktop user: the process's own inside Flatpak, else the root
// service's cached session user, else the user column of the seat0 session.
std::string active_username();
// The active-user cache of the root service: (uid, name), or none to clear it.
void set_active_user_cache(std::optional<std::pair<std::string, std::string>> user);
std::optional<std::pair<std::string, std::string>> active_user_cache();
bool is_session_locked();
bool is_login_screen_wayland();

}  // namespace platform::linux
