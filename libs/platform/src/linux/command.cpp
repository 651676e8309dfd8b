#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/thread.h"
#include "plog.h"
#include "text/duration.h"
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

// The argument vector of posix_spawn: the program, its arguments, a null pointer.
std::vector<char*> spawn_argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int kill_child(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
  (void)pidfd;
#endif
  return ::kill(pid, SIGKILL);
}

void kill_and_reap(pid_t pid, int pidfd, std::string_view label) {
  if (kill_child(pid, pidfd) != 0) {
    PLOG_WARN("Failed to kill child process for '{}': {}", label, std::strerror(errno));
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) PLOG_WARN("Failed to wait for child process for '{}': {}", label, std::strerror(errno));
}

// Reads what is available now from a non-blocking pipe.
enum class Drain { Open, Closed, OverCap };

Drain drain(Fd& fd, std::string& into, size_t cap) {
  if (fd.fd < 0) return Drain::Closed;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (into.size() > cap) return Drain::OverCap;
      continue;
    }
    if (n == 0) {
      fd.reset();
      return Drain::Closed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Drain::Open;
    fd.reset();
    return Drain::Closed;
  }
}

}  // namespace

class RealRunner final : public CommandRunner {
 public:
  Result<ProgramOutput> run(const std::string& path, const std::vector<std::string>& args) override;
  Result<ProgramOutput> run_bounded(const std::string& path, const std::vector<std::string>& args,
                                    std::string_view label, const RunBounds& bounds) override;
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
  std::vector<char*> argv = spawn_argv(path, args);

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
  if (waited == pid) result.wait_status = status;
  return result;
}

Result<ProgramOutput> RealRunner::run_bounded(const std::string& path, const std::vector<std::string>& args,
                                              std::string_view label, const RunBounds& bounds) {
  if (path.empty() || path.front() != '/') {
    return make_error(fmt::format("{} command: '{}' is not an absolute path", label, path));
  }
  // Only our ends are non-blocking: the child writes as to any pipe.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return make_error(fmt::format("{} command: pipe: {}", label, std::strerror(errno)));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return make_error(fmt::format("{} command: pipe: {}", label, std::strerror(errno)));
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::fcntl(out_read.fd, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(err_read.fd, F_SETFL, O_NONBLOCK) != 0) {
    return make_error(fmt::format("{} command: fcntl: {}", label, std::strerror(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  std::vector<char*> argv = spawn_argv(path, args);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return make_error(fmt::format("{} command could not start: {}", label, std::strerror(rc)));
  Fd pidfd(open_pidfd(pid));

  // The pipes are read while waiting, so a chatty child never blocks on a full pipe.
  ProgramOutput result;
  const auto deadline = std::chrono::steady_clock::now() + bounds.timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      kill_and_reap(pid, pidfd.fd, label);
      return make_error(fmt::format("{} command: waitpid: {}", label, std::strerror(e)));
    }
    const bool ended = r == pid;
    const Drain o = drain(out_read, result.out, bounds.max_output);
    const Drain e = drain(err_read, result.err, bounds.max_output);
    if (o == Drain::OverCap || e == Drain::OverCap) {
      if (!ended) kill_and_reap(pid, pidfd.fd, label);
      return make_error(fmt::format("{} command printed more than {} bytes", label, bounds.max_output));
    }
    if (ended) {
      result.wait_status = status;
      result.exit_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return result;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap(pid, pidfd.fd, label);
      return make_error(fmt::format("{} command timed out after {}", label, text::short_duration(bounds.timeout)));
    }
    // Wake for output, or at the next 30 ms check of the child.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left, 1, 30)));
  }
}

Result<ProgramOutput> CommandRunner::run_bounded(const std::string& path, const std::vector<std::string>& args,
                                                 std::string_view, const RunBounds&) {
  auto ran = run(path, args);
  if (ran && !ran->exit_ok && ran->wait_status == 0) ran->wait_status = W_EXITCODE(1, 0);
  return ran;
}

Result<pid_t> CommandRunner::start(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty() || path.front() != '/') {
    return make_error(fmt::format("Cannot run '{}': not an absolute path", path));
  }
  std::vector<char*> argv = spawn_argv(path, args);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return make_error(fmt::format("Cannot run '{}': {}", path, std::strerror(rc)));
  // Nobody waits for the program: a detached waiter keeps it from staying a zombie.
  spawn_detached_thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return pid;
}

CommandRunner& command_runner() {
  static RealRunner real;
  CommandRunner* r = installed_runner();
  return r ? *r : real;
}

namespace {
std::atomic<uint64_t>& runner_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}
}  // namespace

void set_command_runner(CommandRunner* runner) {
  installed_runner() = runner;
  ++runner_generation();
}

uint64_t command_runner_generation() { return runner_generation().load(); }

Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args) {
  return command_runner().run(path, args);
}

Result<ProgramOutput> run_program_bounded(const std::string& path, const std::vector<std::string>& args,
                                          std::string_view label, const RunBounds& bounds) {
  return command_runner().run_bounded(path, args, label, bounds);
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("{}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal {}", WTERMSIG(wait_status));
  return fmt::format("{:#x}", wait_status);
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
