#pragma once

// The nineteen commands the main and connection-manager pages invoke. The core
// takes a name and its JSON arguments and answers a JSON value or an error text;
// everything it asks of the system goes through CommandEnv, so that tests record
// it. Slow bodies ("task" commands) run on the framework's worker threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/release.h"
#include "webview/webview.h"
#include "wyq_common/error.h"

namespace main {

inline constexpr std::string_view kNoOutgoing = "Questo client non può controllare altri computer";
inline constexpr std::string_view kIdMissing = "ID mancante";
inline constexpr std::string_view kInstallFromAppImage = "Si installa dall'AppImage del client";
// The password line handed to a viewer child, line feed included.
inline constexpr size_t kMaxPasswordLine = 4096;
inline constexpr std::string_view kPasswordTooLong = "Password troppo lunga: al massimo 4095 byte";

enum class CommandRun { Now, Task };

// Exact names only: no case folding, no prefixes.
std::optional<CommandRun> find_command(std::string_view name);

struct CommandEnv {
  nlohmann::json brand;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::string()> get_id;
  std::function<int32_t()> connect_status;
  // "running", "silent" (hung) or "stopped": whether the session server answers.
  std::function<std::string()> service_state;
  // A new temporary password from the session server; an error when it does not answer.
  std::function<wyq_common::Result<void>()> renew_password;
  std::function<std::string()> temporary_password;
  std::function<bool()> permanent_password_set;
  std::function<std::string()> install_kind;
  // The unit's boot state whoever installed it ("enabled", "disabled", "masked", "none").
  std::function<std::string()> unit_state;
  // Whether a notification area shows this process's tray icon; empty: it does.
  std::function<bool()> tray_shown;
  std::function<bool(std::string_view)> set_permanent_password;
  std::function<void(int32_t, std::string)> send_chat;
  std::function<void(int32_t, std::string, bool)> switch_permission;
  std::function<void(int32_t)> close;
  std::function<void()> launch_installed;
  // Installs from the AppImage at the path; removes the installation.
  std::function<wyq_common::Result<void>(const std::string& appimage)> install;
  std::function<wyq_common::Result<void>()> uninstall;
  std::function<void(int status)> exit;
  std::function<wyq_common::Result<std::string>()> current_exe;
  // Starts `exe` with `args`, writes `input` to its standard input and closes it.
  std::function<wyq_common::Result<void>(const std::string& exe, const std::vector<std::string>& args,
                                         std::string_view input)>
      start_child;
  // Hands the peer and the password to a ready spare viewer of `exe`; false when
  // none is ready (the order then starts a process of its own). Empty: no spare.
  std::function<bool(const std::string& exe, const std::string& peer_id, std::string_view password)> hand_to_spare;
  std::function<wyq_common::Result<void>()> request_assistance;
  std::function<wyq_common::Result<void>()> cancel_assistance;
  // The release feed's offer (none: nothing newer), and the install of one.
  std::function<wyq_common::Result<std::optional<updater::PendingUpdate>>()> check_update;
  std::function<wyq_common::Result<void>(const updater::PendingUpdate&)> install_update;
};

// The real system, exiting through `app`.
CommandEnv real_command_env(webview::App& app);
// The update install of the real system: the AppImage swapped when APPIMAGE is set,
// else the installer with the download.
wyq_common::Result<void> install_update_here(const updater::PendingUpdate& update,
                                             const std::function<std::optional<std::string>(const char*)>& getenv,
                                             const std::function<void()>& launch_installed);

// Runs one of the commands to its end (a task command too: the caller picks the thread).
wyq_common::Result<nlohmann::json> run_command(std::string_view name, const nlohmann::json& args,
                                               const CommandEnv& env);

// The framework's handler: false when the name is not one of the commands.
bool invoke_handler(webview::App& app, const webview::CallPtr& call, const CommandEnv& env);

// Unless the brand says exactly "outgoing": false.
bool outgoing_allowed(const nlohmann::json& brand);

// Writes all of `data` to a child's pipe; a child that is gone is an error, not SIGPIPE.
wyq_common::Result<void> write_child_input(int fd, std::string_view data);

// The real child start: every descriptor but the three standard ones closed in the
// child, the input written whole, the child reaped by a detached thread.
wyq_common::Result<void> start_child_process(const std::string& exe, const std::vector<std::string>& args,
                                             std::string_view input);

}  // namespace main
