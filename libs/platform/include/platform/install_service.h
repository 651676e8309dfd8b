#pragma once

// Turning the system service on and off from a user's session: a short script run
// with root rights through the privilege helper, which first carries the user's
// configuration over to root. The configuration store sits above this layer, so the
// caller hands in what touches it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/slot.h"
#include "wyq_common/error.h"

namespace platform {

// True while install_service runs; the server's registration cycle reads it.
using InstallingService = channel::Slot<bool>;
InstallingService& INSTALLING_SERVICE();
bool is_installing_service();

}  // namespace platform

namespace platform::linux {

// Its presence is what makes a copy "installed".
inline constexpr std::string_view kServiceUnitFile = "/etc/systemd/system/pellamtarnovel.service";
// The Debian package's unit: its presence makes the copy the package manager's.
inline constexpr std::string_view kPackageUnitFile = "/lib/systemd/system/pellamtarnovel.service";
// The link `systemctl enable` makes for the unit's WantedBy.
inline constexpr std::string_view kServiceWantsLink = "/etc/systemd/system/multi-user.target.wants/pellamtarnovel.service";

using PrivilegedRunner = std::function<wyq_common::Result<void>(const std::vector<std::string>& commands)>;

// What installing and removing needs of the layers above; the caller (the program's
// start, the tray, the settings) hands it in. An empty member does nothing.
struct InstallHooks {
  // Sets "stop-service" ("Y" for stop, empty otherwise) and returns the shell text
  // that copies the user's configuration to root's; empty when there is none.
  std::function<std::string(bool stop)> stop_service_config_commands;
  std::function<std::string()> get_stop_service;
  std::function<void(const std::string& value)> set_stop_service;
  // The application name; its lower-case form names the unit and the autostart entry.
  std::function<std::string()> app_name;
  // Runs before a successful removal ends the process (pending saves).
  std::function<void()> before_exit;
  // Runs the scripts with root rights; empty: the privilege helper (tests give their own).
  PrivilegedRunner run_privileged;
};

// The unit's name: the application name in lower case.
std::string service_unit_name(const InstallHooks& hooks);
// The scripts run with root rights; `config_commands` is shell text built from quoted paths.
std::string install_script(std::string_view config_commands, std::string_view unit);
std::string uninstall_script(std::string_view config_commands, std::string_view unit);
// The command line that starts the program at `exe` two seconds from now.
std::string relaunch_command(std::string_view exe);

// `which systemctl` ran and exited with status 0.
bool is_systemctl_available();
// Enables and starts the unit. A failed or cancelled run leaves "stop-service" as it was.
void install_service(const InstallHooks& hooks);
// Disables and stops the unit. Without systemctl: false, nothing done. A successful
// removal ends the process with status 0; a failed one restores "stop-service" and
// returns true.
bool uninstall_service(const InstallHooks& hooks, bool show_new_window);
// Starts a fresh copy of the program two seconds from now.
void relaunch_after_delay();
// Starts `exe` two seconds from now, detached, without the variables `unset` in its
// environment; the caller exits meanwhile. A failure to start is ignored.
void start_after_delay(const std::string& exe, const std::vector<std::string>& unset = {});
// Removes ~/.config/autostart/<app>.desktop; a missing file is no failure.
void remove_autostart_entry(const InstallHooks& hooks);
// "package" (the Debian package is installed), "installed", "portable" or
// "unsupported", evaluated anew on every call.
std::string install_kind();
// The unit as systemd would start it at boot, whoever installed it: "enabled",
// "disabled", "masked", or "none" when there is no unit.
std::string service_state();

}  // namespace platform::linux
