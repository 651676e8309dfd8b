// Enabling and disabling the system unit through the privilege helper.

#include "platform/install_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "channel/slot.h"
#include "platform/command.h"
#include "platform/privilege.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "plog.h"
#include "text/quote.h"

namespace platform {

InstallingService& INSTALLING_SERVICE() {
  // Read by the registration thread, which may outlive static destructors.
  static auto* flag = new InstallingService;
  return *flag;
}

bool is_installing_service() { return INSTALLING_SERVICE().get(); }

}  // namespace platform

namespace platform::linux {
namespace {

wyq_common::Result<void> run_privileged(const InstallHooks& h, const std::vector<std::string>& commands) {
  return h.run_privileged ? h.run_privileged(commands) : run_cmds_privileged(commands);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void set_installing(bool value) { INSTALLING_SERVICE().set(value); }

std::string config_commands(const InstallHooks& h, bool stop) {
  return h.stop_service_config_commands ? h.stop_service_config_commands(stop) : std::string();
}

void set_stop_service(const InstallHooks& h, const std::string& value) {
  if (h.set_stop_service) h.set_stop_service(value);
}

std::string get_stop_service(const InstallHooks& h) { return h.get_stop_service ? h.get_stop_service() : ""; }

}  // namespace

std::string service_unit_name(const InstallHooks& h) {
  return lower(h.app_name ? h.app_name() : std::string("PellamTarnovel"));
}

std::string install_script(std::string_view config_commands, std::string_view unit) {
  return fmt::format("{0} systemctl enable {1}; systemctl start {1};", config_commands, unit);
}

std::string uninstall_script(std::string_view config_commands, std::string_view unit) {
  return fmt::format("{0} systemctl disable {1}; systemctl stop {1};", config_commands, unit);
}

std::string relaunch_command(std::string_view exe) { return fmt::format("sleep 2; exec {}", text::shell_quoted(exe)); }

bool is_systemctl_available() {
  auto out = run_program(locate_command("which"), {"systemctl"});
  return out && out->exit_ok;
}

void install_service(const InstallHooks& h) {
  set_installing(true);
  if (is_systemctl_available()) {
    PLOG_INFO("Installing service...");
    // A cancelled prompt must not take a running service offline: keep what was there.
    const std::string before = get_stop_service(h);
    const std::string copies = config_commands(h, false);
    if (!run_privileged(h, {install_script(copies, service_unit_name(h))})) set_stop_service(h, before);
  }
  set_installing(false);
}

bool uninstall_service(const InstallHooks& h, bool show_new_window) {
  if (!is_systemctl_available()) return false;
  PLOG_INFO("Uninstalling service...");
  const std::string before = get_stop_service(h);
  const std::string copies = config_commands(h, true);
  if (run_privileged(h, {uninstall_script(copies, service_unit_name(h))})) {
    if (show_new_window) relaunch_after_delay();
    if (h.before_exit) h.before_exit();
    std::exit(0);
  }
  set_stop_service(h, before);
  return true;
}

void relaunch_after_delay() {
  auto exe = current_exe();
  if (!exe) {
    PLOG_ERROR("Failed to get current exe: {}", "the executable's path cannot be read");
    return;
  }
  start_after_delay(*exe);
}

void start_after_delay(const std::string& exe, const std::vector<std::string>& unset) {
  std::vector<std::string> args{"-c", relaunch_command(exe)};
  if (unset.empty()) {
    (void)start_program(locate_command("sh"), args);
    return;
  }
  // env(1) drops the variables, so the shell line stays constant but for the quoted path.
  std::vector<std::string> env_args;
  for (const auto& name : unset) {
    env_args.push_back("-u");
    env_args.push_back(name);
  }
  env_args.push_back(locate_command("sh"));
  env_args.insert(env_args.end(), args.begin(), args.end());
  (void)start_program(locate_command("env"), env_args);
}

void remove_autostart_entry(const InstallHooks& hooks) {
  auto home = current_user_home_dir();
  if (!home) {
    PLOG_WARN("Failed to get trusted home directory for autostart config check");
    return;
  }
  const std::string path = *home + "/.config/autostart/" + service_unit_name(hooks) + ".desktop";
  (void)::unlink(path.c_str());
}

std::string install_kind() {
  struct stat st {};
  if (::stat(std::string(kPackageUnitFile).c_str(), &st) == 0) return "package";
  if (::stat(std::string(kServiceUnitFile).c_str(), &st) == 0) return "installed";
  if (std::getenv("APPIMAGE") != nullptr) return "portable";
  return "unsupported";
}

std::string service_state() {
  struct stat st {};
  const std::string local(kServiceUnitFile);
  if (::lstat(local.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[16] = {};
    if (::readlink(local.c_str(), target, sizeof target - 1) > 0 && std::string_view(target) == "/dev/null")
      return "masked";
  }
  const bool unit = ::stat(local.c_str(), &st) == 0 || ::stat(std::string(kPackageUnitFile).c_str(), &st) == 0;
  if (!unit) return "none";
  return ::lstat(std::string(kServiceWantsLink).c_str(), &st) == 0 ? "enabled" : "disabled";
}

}  // namespace platform::linux
