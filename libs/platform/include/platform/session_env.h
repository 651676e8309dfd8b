#pragma once

// The environment of the desktop session, learnt from the session user's
// processes under /proc: display, X authority, Wayland display, session bus.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::linux {

using EnvMap = std::map<std::string, std::string>;

// The process ids of /proc, in directory order; none when it cannot be read.
std::optional<std::vector<uint32_t>> list_pids();
// "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY", all empty.
EnvMap session_env_template();
// `keys` from the environment of the highest-numbered process of `uid` whose
// command line matches `pattern` (and holds no "grep"); empty values otherwise.
EnvMap get_envs_of_process(const std::vector<std::string>& keys, std::string_view uid, std::string_view pattern);
// The session variables from the desktop portal process of `uid` that has the most.
EnvMap get_envs_of_portal(std::string_view uid);
bool is_xwayland_running(bool check_uid, uint32_t uid);

// The four values that let a program join the session.
struct SessionEnv {
  std::string display;
  std::string xauth;
  std::string wl_display;
  std::string dbus;
};
// Waits between two attempts of a search; the default sleeps 300 ms.
using AttemptPause = std::function<void()>;
void default_attempt_pause();
// A pure Wayland session: the portal's environment, up to ten attempts.
void get_wayland_env(SessionEnv& env, std::string_view uid, const AttemptPause& pause = default_attempt_pause);
// A session with Xwayland: the best of several session processes, up to ten attempts.
// `app_name` is the application name (its lower-case form names the tray process).
void get_xwayland_env(SessionEnv& env, std::string_view uid, std::string_view app_name,
                      const AttemptPause& pause = default_attempt_pause);

// Values read from another user's processes are checked before they are used:
// a display name ":N" or ":N.S", and an X authority that is a regular file of that user.
bool is_valid_display(std::string_view display);
bool is_valid_xauthority(const std::string& path, uid_t owner);

// The value of `name` in the environment of `pid` (its last entry), read directly.
std::string process_environment_value(uint32_t pid, std::string_view name);
// An X server of `uid` started with "-auth PATH": its pid and PATH.
struct XServerAuth {
  uint32_t pid = 0;
  std::string path;
};
std::optional<XServerAuth> x_server_auth(uid_t uid);

// The compiled terminfo description of "xterm-256color", loaded once; none when missing.
const std::optional<std::string>& XTERM_256COLOR_DATABASE();

}  // namespace platform::linux
