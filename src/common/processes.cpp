// Processes of the own executable: found through the platform layer, started with argv.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/processes.h"
#include "platform/processes.h"
#include "platform/users.h"
#include "wyq_common/log.h"

extern char** environ;

namespace common {
namespace {

constexpr std::string_view kLogTarget = "tarnovel::common";

wyq_common::Result<pid_t> start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return wyq_common::make_error(fmt::format("Failed to start {}: {}", program, std::strerror(rc)));
  return pid;
}

// One word for sh: inside single quotes, a quote is written as '\''.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::vector<pid_t> find_own_processes(std::string_view arg, std::optional<uid_t> uid) {
  auto self = platform::current_exe();
  if (!self) return {};
  return platform::find_processes_of_exe(*self, arg, uid);
}

bool is_other_instance_running(std::string_view arg, bool same_user) {
  std::optional<uid_t> uid;
  if (same_user) uid = ::geteuid();
  return !find_own_processes(arg, uid).empty();
}

wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args) {
  if (const char* appdir = std::getenv("APPDIR")) {
    const std::string launcher = (std::filesystem::path(appdir) / "AppRun").string();
    std::error_code ec;
    if (std::filesystem::exists(launcher, ec)) {
      WLOG_INFO("path: {}", launcher);
      return start(launcher, args);
    }
  }
  auto exe = platform::current_exe();
  if (!exe) return wyq_common::make_error("Failed to find the executable");
  auto child = start(*exe, args);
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
  return fmt::format("cp -f {} {}; cp -f {} {};", shell_quoted(first), shell_quoted(target), shell_quoted(second),
                     shell_quoted(target));
}

std::string stop_service_config_commands(bool stop) {
  using wyq_common::config::Config;
  if (auto set = Config::set_option("stop-service", stop ? "Y" : ""); !set) {
    WLOG_WARN("Failed to store stop-service: {}", set.error().message);
  }
  auto user = platform::user_by_uid(::getuid());
  return config_copy_commands(user ? user->home : std::string(), Config::get());
}

}  // namespace common
