// Processes of the own executable: found through the platform layer, started with argv.

#include "common/identity/processes.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/processes.h"
#include "platform/run_as_user.h"
#include "platform/users.h"
#include "text/quote.h"
#include "wyq_common/log.h"

extern char** environ;

namespace common {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";

wyq_common::Result<pid_t> start(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::string_view> input) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  platform::UniqueFd stdin_fd;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    auto fd = platform::linux::stdin_pipe_with(*input);
    if (!fd) {
      posix_spawn_file_actions_destroy(&fa);
      return std::unexpected(fd.error());
    }
    stdin_fd = std::move(*fd);
    posix_spawn_file_actions_adddup2(&fa, stdin_fd.get(), STDIN_FILENO);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return wyq_common::make_error(fmt::format("Failed to start {}: {}", program, std::strerror(rc)));
  return pid;
}

}  // namespace

namespace {

// The first argument of `args` puts the process in `role`.
bool in_role(const std::vector<std::string>& args, std::string_view role) {
  if (args.size() < 2) return role.empty();
  const std::string& first = args[1];
  if (role.empty()) return first.size() < 2 || !first.starts_with("--");
  return first == role;
}

bool other_instance(std::string_view role, InstanceScope scope) {
  const pid_t self = ::getpid();
  return other_instance_in(platform::process_snapshot(), platform::canonical_exe(self), self, ::geteuid(), role, scope);
}

}  // namespace

bool other_instance_in(const std::vector<platform::ProcessInfo>& processes, std::string_view self_exe, pid_t self_pid,
                       uid_t self_uid, std::string_view role, InstanceScope scope) {
  // Unreadable executables give empty paths; they must not pass as this one.
  if (self_exe.empty()) return false;
  std::optional<pid_t> self_session;
  for (const auto& p : processes) {
    if (p.pid == self_pid) self_session = p.session;
  }
  for (const auto& p : processes) {
    if (p.exe != self_exe || p.pid == self_pid) continue;
    if (scope == InstanceScope::SameSession && p.session != self_session) continue;
    if (scope == InstanceScope::SameUser && p.uid != self_uid) continue;
    if (in_role(p.args, role)) return true;
  }
  return false;
}

bool is_other_instance_running(std::string_view role, bool same_session) {
  return other_instance(role, same_session ? InstanceScope::SameSession : InstanceScope::Everyone);
}

bool is_other_instance_running_for_user(std::string_view role) { return other_instance(role, InstanceScope::SameUser); }

std::optional<std::string> self_launcher() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image == '/') return std::string(image);
  if (const char* appdir = std::getenv("APPDIR")) {
    const std::string launcher = (std::filesystem::path(appdir) / "AppRun").string();
    std::error_code ec;
    if (std::filesystem::exists(launcher, ec)) return launcher;
  }
  if (auto exe = platform::current_exe()) return *exe;
  return std::nullopt;
}

wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  auto program = self_launcher();
  if (!program) return wyq_common::make_error("Failed to find the executable");
  WLOG_INFO("path: {}", *program);
  auto child = start(*program, args, input);
  if (!child) WLOG_ERROR("run_me: {}", child.error().message);
  return child;
}

std::string config_copy_commands(std::string_view home, const wyq_common::config::Config& config) {
  if (home.empty() || home == "/root") return {};
  if ((config.id.empty() && config.enc_id.empty()) || config.key_pair.secret_key.empty()) return {};
  const std::string app = wyq_common::config::get_app_name();
  std::string lower = app;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string d = fmt::format(".config/{}", lower);
  const std::string first = fmt::format("{}/{}/{}.toml", home, d, app);
  const std::string second = fmt::format("{}/{}/{}2.toml", home, d, app);
  const std::string target = fmt::format("/root/{}/", d);
  // Run as root over files the user controls: a link is neither followed nor
  // left in root's directory, and an existing link there is replaced, not written through.
  auto copy = [&](const std::string& from) {
    const std::string src = text::shell_quoted(from);
    return fmt::format("[ ! -L {0} ] && cp -P --remove-destination {0} {1};", src, text::shell_quoted(target));
  };
  return copy(first) + " " + copy(second);
}

std::string stop_service_config_commands(bool stop) {
  using wyq_common::config::Config;
  if (auto set = Config::set_option("stop-service", stop ? "Y" : ""); !set) {
    WLOG_WARN("Failed to store stop-service: {}", set.error().message);
  }
  auto user = platform::user_by_uid(::getuid());
  return config_copy_commands(user ? user->home : std::string(), Config::get());
}

platform::linux::InstallHooks service_install_hooks() {
  using wyq_common::config::Config;
  platform::linux::InstallHooks h;
  h.stop_service_config_commands = [](bool stop) { return stop_service_config_commands(stop); };
  h.get_stop_service = [] { return Config::get_option("stop-service"); };
  h.set_stop_service = [](const std::string& value) {
    // Under the target the program's start used when it installed these.
    constexpr std::string_view kLogTarget = "libtarnovel::core_main";
    if (auto set = Config::set_option("stop-service", value); !set) {
      WLOG_ERROR("Failed to store stop-service: {}", set.error().message);
    }
  };
  h.app_name = [] { return wyq_common::config::get_app_name(); };
  h.before_exit = [] { wyq_common::config::wait_for_pending_saves(); };
  return h;
}

}  // namespace common
