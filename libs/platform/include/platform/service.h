#pragma once

// The root service: it follows the active graphical session on seat0 and keeps
// one session server ("--server") running for it, as root for root sessions and
// Wayland greeters, otherwise as the session user with the session's display
// environment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/run_as_user.h"
#include "platform/session_env.h"
#include "wyq_common/error.h"

namespace platform::linux {

// The active session as the service last saw it.
struct Desktop {
  std::string sid;
  std::string username;
  std::string uid;
  std::string protocol;
  std::string display;
  std::string xauth;
  std::string home;
  std::string dbus;
  std::string wl_display;

  // Cheap while the same session stays active; the full discovery when it changed.
  // `app_name` names the program's tray process, one of the places to learn from.
  void refresh(std::string_view app_name, const AttemptPause& pause = default_attempt_pause);
  void get_wayland_env(const AttemptPause& pause = default_attempt_pause);
  void get_xwayland_env(std::string_view app_name, const AttemptPause& pause = default_attempt_pause);
  bool operator==(const Desktop&) const = default;
};

using Clock = std::chrono::steady_clock;

// What the service needs from above the platform layer, and the seams tests use.
// Empty members take the real behaviour.
struct ServiceHooks {
  std::function<std::string(const std::string&)> get_option;
  std::function<std::string()> app_name;
  // Blocking channel servers, each run on its own thread.
  std::function<void()> run_service_listener;
  std::function<void()> uinput_control;
  std::function<void()> uinput_keyboard;
  std::function<void()> uinput_mouse;
  // Sessions of the running session server that a restart would cut.
  std::function<wyq_common::Result<uint64_t>()> open_session_count;

  std::function<void(Desktop&)> refresh;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Clock::time_point()> now;
  std::function<void()> kill_server_processes;
  std::function<bool()> cm_running;
  // How long a killed server is given to end before the pass goes on (it ends the
  // wait as soon as the server has ended).
  std::chrono::milliseconds kill_wait{30};
  // The executable started as the session server; the own one when empty.
  std::function<std::optional<std::string>()> server_exe;
  // The whole launch (tests wrap the real one to watch it).
  std::function<wyq_common::Result<ChildProcess>(const Desktop*, const EnvList& root_display)> launch;
  // Cleared to stop the loop; SIGINT clears the default one.
  std::atomic<bool>* running = nullptr;
};

// Loop state kept across passes.
struct ServiceState {
  Desktop desktop;
  std::optional<ChildProcess> user_server;
  std::optional<ChildProcess> server;
  std::string uid;
  bool cm0 = false;
  Clock::time_point last_restart{};
  std::string last_display, last_xauth, last_sid;
  // DISPLAY and XAUTHORITY for a root-run server; kept for its environment only.
  EnvList root_display;
};

// Blocks until the loop is told to stop.
void start_os_service(ServiceHooks hooks = {});
// One pass of the loop.
void service_pass(ServiceState& state, const ServiceHooks& hooks);

bool should_start_server(bool try_x11, bool is_display_changed, ServiceState& state, std::optional<ChildProcess>& child,
                         const ServiceHooks& hooks);
void stop_server(std::optional<ChildProcess>& child);

// The environment the session server gets from the record, in order; values read
// from the user's processes that fail their checks are dropped.
EnvList session_environment(const Desktop& desktop, const std::string& term);
// "TERM" for the server of `uid`; chosen once, then kept for the process.
std::string choose_term(const std::string& uid);
// For tests: forgets the chosen "TERM", so that the next call chooses again.
void forget_chosen_term();
// A compiled terminfo entry's "max_colors"; none when the entry cannot be read.
std::optional<int32_t> terminfo_max_colors(std::string_view compiled);

wyq_common::Result<ChildProcess> launch_session_server(const Desktop* desktop, const EnvList& root_display = {},
                                                       const ServiceHooks& hooks = {});
void start_session_server(const Desktop* desktop, std::optional<ChildProcess>& child, const ServiceHooks& hooks,
                          const EnvList& root_display = {});

}  // namespace platform::linux
