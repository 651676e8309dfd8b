#include "platform/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "text/strings.h"
#include "text/utf8.h"

extern char** environ;

namespace platform {

using wyq_common::make_error;
using wyq_common::Result;

namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The shell, located once for the life of the process.
const std::string& sh_path() {
  static const std::string path = locate_command("sh");
  return path;
}

}  // namespace

class RealRunner final : public CommandRunner {
 public:
  Result<ProgramOutput> run(const std::string& path, const std::vector<std::string>& args) override;
};

CommandRunner*& installed_runner() {
  static CommandRunner* r = nullptr;
  return r;
}

Result<ProgramOutput> RealRunner::run(const std::string& path, const std::vector<std::string>& args) {
  // A relative path would depend on the working directory or PATH of whoever starts us.
  if (path.empty() || path.front() != '/') {
    return make_error(fmt::format("Cannot run '{}': not an absolute path", path));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return make_error(fmt::format("Cannot run '{}': pipe: {}", path, std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return make_error(fmt::format("Cannot run '{}': {}", path, std::strerror(rc)));
  }

  ProgramOutput result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  result.exit_ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

Result<pid_t> CommandRunner::start(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty() || path.front() != '/') {
    return make_error(fmt::format("Cannot run '{}': not an absolute path", path));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return make_error(fmt::format("Cannot run '{}': {}", path, std::strerror(rc)));
  // Nobody waits for the program: a detached waiter keeps it from staying a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

CommandRunner& command_runner() {
  static RealRunner real;
  CommandRunner* r = installed_runner();
  return r ? *r : real;
}

void set_command_runner(CommandRunner* runner) { installed_runner() = runner; }

Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args) {
  return command_runner().run(path, args);
}

Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args) {
  return command_runner().start(path, args);
}

std::string locate_command(std::string_view name) {
  std::string in_bin = fmt::format("/bin/{}", name);
  if (path_exists(in_bin)) return in_bin;
  std::string in_usr_bin = fmt::format("/usr/bin/{}", name);
  if (path_exists(in_usr_bin)) return in_usr_bin;
  for (const char* which : {"/usr/bin/which", "/bin/which"}) {
    if (!path_exists(which)) continue;
    auto found = run_program(which, {std::string(name)});
    if (found && found->exit_ok) return std::string(text::trim(found->out));
    break;
  }
  return std::string(name);
}

Result<std::string> run_shell_command(std::string_view command_line) {
  auto ran = run_program(sh_path(), {"-c", std::string(command_line)});
  if (!ran) return std::unexpected(ran.error());
  std::string text = text::utf8_lossy(ran->out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace platform
