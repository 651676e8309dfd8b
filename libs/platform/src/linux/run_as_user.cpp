#include "platform/run_as_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/command.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/users.h"
#include "plog.h"
#include "text/utf8.h"

extern char** environ;

namespace platform::linux {

using wyq_common::make_error;
using wyq_common::Result;

namespace {

// What a login shell of the user would start with; root's own PATH is not passed on.
constexpr std::string_view kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

std::optional<uid_t> parse_uid(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return static_cast<uid_t>(v);
}

void put(EnvList& env, std::string name, std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

const std::string& setpriv_path() {
  static const std::string path = locate_command("setpriv");
  return path;
}

}  // namespace

Result<void> ChildProcess::kill() {
  if (exited_ || pid_ <= 0) return {};
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return {};  // ended, not yet collected
    return make_error(fmt::format("Failed to kill child {}: {}", pid_, std::strerror(errno)));
  }
  // Not collected yet, so the id is still ours.
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return make_error(fmt::format("Failed to kill child {}: {}", pid_, std::strerror(errno)));
}

Result<bool> ChildProcess::try_wait() {
  if (exited_) return true;
  if (pid_ <= 0) return make_error("No child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return make_error(fmt::format("waitpid {}: {}", pid_, std::strerror(errno)));
  if (r == 0) return false;
  exited_ = true;
  status_ = status;
  pidfd_.reset();
  return true;
}

Result<bool> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (exited_) return true;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n >= 0 || errno != EINTR) break;
    }
  }
  return try_wait();
}

Result<void> ChildProcess::wait() {
  if (exited_) return {};
  if (pid_ <= 0) return make_error("No child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return make_error(fmt::format("waitpid {}: {}", pid_, std::strerror(errno)));
  exited_ = true;
  status_ = status;
  pidfd_.reset();
  return {};
}

Result<UniqueFd> stdin_pipe_with(std::string_view input) {
  if (input.size() > 4096) return make_error("standard input too long for a pipe");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The read end is open, so this cannot raise SIGPIPE, and it fits the buffer.
  while (!input.empty()) {
    const ssize_t n = ::write(write_end.get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(fmt::format("pipe: {}", std::strerror(errno)));
    input.remove_prefix(static_cast<size_t>(n));
  }
  return read_end;
}

Result<ChildProcess> spawn_child(const std::vector<std::string>& argv, const EnvList& env,
                                 std::optional<std::string_view> input) {
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/') {
    return make_error(fmt::format("Cannot run '{}': not an absolute path", argv.empty() ? "" : argv[0]));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> pairs;
  pairs.reserve(env.size());
  for (const auto& [n, v] : env) pairs.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);
  UniqueFd stdin_fd;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    auto fd = stdin_pipe_with(*input);
    if (!fd) {
      posix_spawn_file_actions_destroy(&fa);
      return std::unexpected(fd.error());
    }
    stdin_fd = std::move(*fd);
    posix_spawn_file_actions_adddup2(&fa, stdin_fd.get(), STDIN_FILENO);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return make_error(fmt::format("Cannot run '{}': {}", argv[0], std::strerror(rc)));
  // The child is ours and not yet collected, so its id cannot have been reused.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return ChildProcess(pid, std::move(pidfd));
}

bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::pair<std::string, std::string> active_uid_and_name() {
  if (auto cached = active_user_cache()) return *cached;
  auto v = seat0_session_values({1, 2}, true);
  return {v[0], v[1]};
}

Result<UserCommand> user_command(const UserCommandInput& in) {
  if (in.uid.empty()) return make_error("No valid uid");
  auto uid = parse_uid(in.uid);
  if (!uid) return make_error(fmt::format("Invalid uid '{}'", in.uid));
  auto entry = user_by_name(in.username);
  if (!entry) return make_error(fmt::format("Unknown user '{}'", in.username));
  if (entry->uid != *uid) {
    return make_error(fmt::format("User '{}' has uid {}, not {}", in.username, entry->uid, in.uid));
  }
  if (*uid == 0) return make_error("Refusing to start a user program as root");
  UserCommand cmd;
  cmd.argv = {setpriv_path(),
              fmt::format("--reuid={}", entry->uid),
              fmt::format("--regid={}", entry->gid),
              "--init-groups",
              "--",
              in.exe};
  cmd.argv.insert(cmd.argv.end(), in.args.begin(), in.args.end());

  put(cmd.env, "XDG_RUNTIME_DIR", fmt::format("/run/user/{}", entry->uid));
  put(cmd.env, "HOME", entry->home);
  put(cmd.env, "USER", entry->name);
  put(cmd.env, "LOGNAME", entry->name);
  put(cmd.env, "PATH", std::string(kUserPath));
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = item.substr(0, eq);
    if ((name == "LANG" || name.starts_with("LC_")) && is_valid_env_name(name) &&
        text::is_valid_utf8(item.substr(eq + 1))) {
      put(cmd.env, std::string(name), std::string(item.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : in.extra) {
    if (!is_valid_env_name(name)) {
      PLOG_WARN(
          "Skipping environment variable with invalid key: '{}'. Only [A-Za-z_][A-Za-z0-9_]* are allowed in sudo "
          "context.",
          name);
      continue;
    }
    if (value.find('\0') != std::string::npos) {
      PLOG_WARN("Skipping environment variable '{}': its value holds a NUL byte", name);
      continue;
    }
    put(cmd.env, name, value);
  }
  return cmd;
}

EnvList desktop_session_env(const std::vector<std::string>& also) {
  EnvList env;
  auto take = [&env](const std::string& name) {
    if (const char* v = std::getenv(name.c_str()); v && *v) env.emplace_back(name, v);
  };
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) take(name);
  for (const auto& name : also) take(name);
  return env;
}

Result<ChildProcess> run_as_user(const std::vector<std::string>& args,
                                 std::optional<std::pair<std::string, std::string>> user, const EnvList& extra,
                                 std::optional<std::string_view> input) {
  auto [uid, name] = user ? *user : active_uid_and_name();
  auto exe = current_exe();
  if (!exe) return make_error("Failed to find the executable");
  if (uid.empty()) return make_error("No valid uid");
  auto cmd = user_command({uid, name, *exe, args, extra});
  if (!cmd) return std::unexpected(cmd.error());
  return spawn_child(cmd->argv, cmd->env, input);
}

}  // namespace platform::linux
