// The shell of a terminal on its pty and the threads that carry its bytes.

#include "server/terminal/terminal_pty.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pam_login.h"
#include "wyq_common/log.h"

extern char** environ;

namespace server::terminal_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::terminal_service";
constexpr size_t kReadBuffer = 4096;

}  // namespace

void OutputChannel::set_signal(std::shared_ptr<OutputSignal> signal) {
  std::lock_guard lock(mu_);
  signal_ = std::move(signal);
}

void OutputChannel::raise_signal() {
  std::shared_ptr<OutputSignal> signal;
  {
    std::lock_guard lock(mu_);
    signal = signal_;
  }
  if (signal) signal->notify();
}

Offer OutputChannel::try_send(Bytes& chunk) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return Offer::Closed;
    if (q_.size() >= capacity_) return Offer::Full;
    q_.push_back(std::move(chunk));
  }
  raise_signal();
  return Offer::Accepted;
}

Offer OutputChannel::send_while_attached(Bytes& chunk, const std::atomic<bool>& attached,
                                         const std::atomic<bool>& exiting) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (receiver_gone_) return Offer::Closed;
    if (q_.size() < capacity_) {
      q_.push_back(std::move(chunk));
      lock.unlock();
      raise_signal();
      return Offer::Accepted;
    }
    if (!attached.load() || exiting.load()) return Offer::Full;
    // The timeout only bounds a missed notify; room normally wakes us.
    room_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::optional<Bytes> OutputChannel::try_recv() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  Bytes b = std::move(q_.front());
  q_.pop_front();
  room_.notify_one();
  return b;
}

void OutputChannel::notify() {
  std::lock_guard lock(mu_);
  room_.notify_all();
}

void OutputChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  q_.clear();
  room_.notify_all();
}

void OutputChannel::close_sender() {
  std::lock_guard lock(mu_);
  sender_gone_ = true;
}

bool OutputChannel::sender_closed() const {
  std::lock_guard lock(mu_);
  return sender_gone_;
}

size_t OutputChannel::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

Offer InputChannel::try_send(Bytes chunk) {
  std::lock_guard lock(mu_);
  if (receiver_gone_ || sender_gone_) return Offer::Closed;
  if (chunk.size() > capacity_ - bytes_) return Offer::Full;
  bytes_ += chunk.size();
  q_.push_back(std::move(chunk));
  ready_.notify_one();
  return Offer::Accepted;
}

std::optional<Bytes> InputChannel::recv() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !q_.empty() || sender_gone_; });
  if (q_.empty()) return std::nullopt;
  Bytes b = std::move(q_.front());
  q_.pop_front();
  bytes_ -= b.size();
  return b;
}

void InputChannel::close_sender() {
  std::lock_guard lock(mu_);
  sender_gone_ = true;
  ready_.notify_all();
}

void InputChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  q_.clear();
  bytes_ = 0;
}

namespace {

// What the child of the fork needs, all made before it: after the fork the child
// runs only its own steps below.
struct ShellLaunch {
  std::string path;   // the program
  std::string argv0;  // "-sh" for a login shell
  std::string home;
  std::vector<std::string> env;
  std::vector<gid_t> groups;
  gid_t tty_gid = 0;  // the pty's group for another account ("tty"), else its own group
};

constexpr const char* kLoginPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
constexpr const char* kRootLoginPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<gid_t> groups_of(const platform::UserEntry& user) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (groups.empty()) groups.push_back(user.gid);
  return groups;
}

// The server's own environment for a shell of its own user.
std::vector<std::string> inherited_env(const std::string& login_shell) {
  std::vector<std::string> env;
  bool has_term = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("SHELL=")) continue;
    if (kv.starts_with("TERM=")) has_term = true;
    env.emplace_back(kv);
  }
  env.push_back("SHELL=" + login_shell);
  if (!has_term) env.emplace_back("TERM=xterm-256color");
  return env;
}

// What a login gives another account: its own names, home, shell and path, the
// terminal type and the machine's language; nothing else of the server's.
std::vector<std::string> login_env(const platform::UserEntry& user, const std::string& login_shell) {
  std::vector<std::string> env = {"HOME=" + user.home,
                                  "USER=" + user.name,
                                  "LOGNAME=" + user.name,
                                  "SHELL=" + login_shell,
                                  std::string("PATH=") + (user.uid == 0 ? kRootLoginPath : kLoginPath),
                                  "MAIL=/var/mail/" + user.name};
  const char* term = std::getenv("TERM");
  env.push_back(std::string("TERM=") + (term && *term ? term : "xterm-256color"));
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LANG=") || kv.starts_with("LANGUAGE=") || kv.starts_with("LC_")) env.emplace_back(kv);
  }
  return env;
}

wyq_common::Result<ShellLaunch> prepare_launch(const std::string& shell,
                                               const std::optional<platform::UserEntry>& run_as) {
  ShellLaunch launch;
  std::string login_shell = "/bin/sh";
  if (!run_as) {
    if (struct passwd* pw = getpwuid(getuid())) {
      if (pw->pw_shell && *pw->pw_shell && access(pw->pw_shell, X_OK) == 0) login_shell = pw->pw_shell;
      if (pw->pw_dir) launch.home = pw->pw_dir;
    }
    if (const char* h = std::getenv("HOME"); h && *h) launch.home = h;
    launch.path = launch.argv0 = shell;
    launch.env = inherited_env(login_shell);
    return launch;
  }
  if (!run_as->shell.empty() && access(run_as->shell.c_str(), X_OK) == 0) login_shell = run_as->shell;
  launch.path = login_shell;
  const auto slash = login_shell.rfind('/');
  launch.argv0 = "-" + login_shell.substr(slash == std::string::npos ? 0 : slash + 1);
  launch.home = run_as->home;
  launch.env = login_env(*run_as, login_shell);
  launch.groups = groups_of(*run_as);
  launch.tty_gid = run_as->gid;
  if (const struct group* tty = getgrnam("tty")) launch.tty_gid = tty->gr_gid;
  return launch;
}

// The login shell's own process (`kLoginShellMode`): the arguments it is started with.
std::vector<std::string> login_shell_arguments(const ShellLaunch& launch, const platform::UserEntry& user,
                                               int report_fd) {
  std::string groups;
  for (gid_t g : launch.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  return {"pellamtarnovel",
          std::string(kLoginShellMode),
          std::to_string(report_fd),
          user.name,
          std::to_string(user.uid),
          std::to_string(user.gid),
          std::to_string(launch.tty_gid),
          launch.home,
          launch.path,
          launch.argv0,
          groups};
}

template <typename T>
std::optional<T> parse_id(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || v > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

// The child, on the pty forkpty made. A child of a threaded process may only make
// calls that take no lock another thread could have held at the fork: it resets
// its signals and descriptors and starts either the shell, or, for another
// account, a fresh process of ours that opens the account's session (PAM takes
// locks and allocates) and then becomes the shell. Every failure is reported on
// `report_fd` (an errno, or -1 for the PAM session).
[[noreturn]] void run_shell_child(ShellLaunch& launch, std::vector<char*>& argv, std::vector<char*>& envp,
                                  bool login, int report_fd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Nothing of the server past stderr but the report pipe, which the exec closes.
  close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  if (report_fd > 3) close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  auto fail = [&](int err) {
    (void)!write(report_fd, &err, sizeof err);
    _exit(127);
  };
  if (login) {
    // The login's process reports on the pipe too, and closes it at its own exec.
    if (fcntl(report_fd, F_SETFD, 0) != 0) fail(errno);
    execve("/proc/self/exe", argv.data(), envp.data());
    fail(errno);
  }
  if (!launch.home.empty() && chdir(launch.home.c_str()) != 0) {
    // Stay where we are; the shell still starts.
  }
  execve(launch.path.c_str(), argv.data(), envp.data());
  fail(errno);
  _exit(127);
}

}  // namespace

wyq_common::Result<ShellProcess> spawn_shell(const std::string& shell, uint16_t rows, uint16_t cols,
                                             const std::optional<platform::UserEntry>& run_as) {
  auto launch = prepare_launch(shell, run_as);
  if (!launch) return std::unexpected(launch.error());

  // The child reports a failed switch or exec here; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return wyq_common::make_error("Failed to spawn command");

  // Made before the fork: the child of a threaded process must not allocate.
  std::vector<std::string> login_args;
  if (run_as) login_args = login_shell_arguments(*launch, *run_as, report[1]);
  std::vector<char*> argv;
  if (run_as) {
    for (auto& a : login_args) argv.push_back(a.data());
  } else {
    argv.push_back(launch->argv0.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : launch->env) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return wyq_common::make_error("Failed to open PTY");
  }
  if (pid == 0) run_shell_child(*launch, argv, envp, run_as.has_value(), report[1]);
  close(report[1]);
  int child_errno = 0;
  ssize_t got = 0;
  while ((got = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got > 0) {
    WLOG_WARN("Terminal shell did not start: {}",
              child_errno < 0 ? std::string("the PAM session did not open") : std::strerror(child_errno));
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return wyq_common::make_error("Failed to spawn command");
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  return ShellProcess{master, pid};
}

int run_login_shell(int argc, char** argv) {
  const std::string mode(kLoginShellMode);
  if (argc != 11) {
    std::fprintf(stderr, "%s: started only by the session server\n", mode.c_str());
    return 2;
  }
  const auto report_fd = parse_id<unsigned>(argv[2]);
  const auto uid = parse_id<uid_t>(argv[4]);
  const auto gid = parse_id<gid_t>(argv[5]);
  const auto tty_gid = parse_id<gid_t>(argv[6]);
  std::vector<gid_t> groups;
  bool groups_read = true;
  for (std::string_view rest = argv[10]; groups_read && !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string one(rest.substr(0, comma));
    if (auto g = parse_id<gid_t>(one.c_str())) {
      groups.push_back(*g);
    } else {
      groups_read = false;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!report_fd || *report_fd < 3 || *report_fd > 1024 || fcntl(static_cast<int>(*report_fd), F_GETFD) < 0 ||
      !uid || !gid || !tty_gid || !groups_read || groups.empty()) {
    std::fprintf(stderr, "%s: bad arguments\n", mode.c_str());
    return 2;
  }
  const int report = static_cast<int>(*report_fd);
  auto fail = [&](int err) {
    (void)!write(report, &err, sizeof err);
    _exit(127);
  };
  // The shell's exec closes the report, which tells the server it started.
  if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0) fail(errno);
  // Groups first, then the session (as root), then the group, then the user:
  // after setuid nothing else may change.
  if (setgroups(groups.size(), groups.data()) != 0) fail(errno);
  auto pam = platform::PamSessionStart::begin(argv[3]);
  if (!pam) fail(-1);
  int pam_error = 0;
  char** session_env = pam->open_in_child(pam_error);
  if (!session_env) fail(-1);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (char** e = session_env; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // The pty becomes the account's, as a login's terminal does.
  if (fchown(STDIN_FILENO, *uid, *tty_gid) != 0 || fchmod(STDIN_FILENO, 0620) != 0) fail(errno);
  if (setgid(*gid) != 0) fail(errno);
  if (setuid(*uid) != 0) fail(errno);
  if (*uid != 0 && setuid(0) == 0) fail(EPERM);
  if (*argv[7] != '\0' && chdir(argv[7]) != 0) {
    // Stay where we are; the shell still starts.
  }
  std::array<char*, 2> shell_argv{argv[9], nullptr};
  execve(argv[8], shell_argv.data(), envp.data());
  fail(errno);
  return 127;
}

wyq_common::Result<void> resize_pty(int master_fd, uint16_t rows, uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return wyq_common::make_error(std::strerror(errno));
  return {};
}

wyq_common::Result<std::optional<int>> wait_status(pid_t pid) {
  if (pid <= 0) return wyq_common::make_error("No such process");
  int status = 0;
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return wyq_common::make_error(std::strerror(errno));
  if (r != pid) return std::optional<int>{};
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>{};
}

std::optional<int> try_reap(pid_t pid) {
  auto s = wait_status(pid);
  return s ? *s : std::nullopt;
}

wyq_common::Result<int> kill_shell(pid_t pid) {
  if (pid <= 0) return wyq_common::make_error("No such process");
  if (kill(pid, SIGHUP) != 0) return wyq_common::make_error(std::strerror(errno));
  for (int i = 0; i < 5; ++i) {
    if (auto code = try_reap(pid)) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + SIGKILL;
}

namespace {

void reader_loop(int fd, std::shared_ptr<OutputChannel> out, int32_t id, std::shared_ptr<std::atomic<bool>> exiting,
                 std::shared_ptr<std::atomic<bool>> attached) {
  std::vector<uint8_t> buf(kReadBuffer, 0);
  Bytes tail;
  uint64_t dropped = 0;
  auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(6);
  auto offer = [&](Bytes chunk) -> bool {
    Offer r = out->send_while_attached(chunk, *attached, *exiting);
    if (r == Offer::Accepted) {
      if (dropped > 0) {
        WLOG_TRACE("Terminal {} output channel recovered, dropped {} chunks since last report", id, dropped);
        dropped = 0;
      }
      return true;
    }
    if (r == Offer::Closed) {
      WLOG_DEBUG("Terminal {} output channel disconnected", id);
      return false;
    }
    // Nobody attached: the history keeps the tail of what was read.
    ++dropped;
    auto now = std::chrono::steady_clock::now();
    if (now - last_report >= std::chrono::seconds(5)) {
      WLOG_TRACE("Terminal {} output channel full, dropped {} chunks in last {:.3f}s", id, dropped,
                 std::chrono::duration<double>(now - last_report).count());
      dropped = 0;
      last_report = now;
    }
    return true;
  };
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (exiting->load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      WLOG_ERROR("Terminal {} read error: {}", id, std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (!tail.empty()) offer(std::move(tail));
      break;
    }
    if (exiting->load()) break;
    bool had_tail = !tail.empty();
    Bytes chunk = std::move(tail);
    tail.clear();
    chunk.insert(chunk.end(), buf.begin(), buf.begin() + n);
    auto split = utf8_split_point(chunk, !had_tail);
    if (split && *split == 0) {
      tail = std::move(chunk);
      continue;
    }
    if (split) {
      tail.assign(chunk.begin() + static_cast<std::ptrdiff_t>(*split), chunk.end());
      chunk.resize(*split);
    }
    if (!offer(std::move(chunk))) break;
  }
  WLOG_DEBUG("Terminal {} reader thread exiting", id);
  out->close_sender();
  close(fd);
}

void writer_loop(int fd, std::shared_ptr<InputChannel> in, int32_t id) {
  CanonicalLineCap cap;
  while (auto chunk = in->recv()) {
    struct termios tty {};
    if (tcgetattr(fd, &tty) == 0 && (tty.c_lflag & ICANON)) {
      const size_t before = cap.dropped();
      *chunk = cap.fit(*chunk, tty);
      if (before == 0 && cap.dropped() > 0) {
        WLOG_DEBUG("Terminal {}: input past the {}-byte line of canonical mode dropped", id, kCanonicalLineCap);
      }
    } else {
      cap.reset();
    }
    size_t off = 0;
    bool failed = false;
    while (off < chunk->size()) {
      ssize_t w = write(fd, chunk->data() + off, chunk->size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        WLOG_ERROR("Terminal {} write error: {}", id, std::strerror(errno));
        failed = true;
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (failed) break;
  }
  WLOG_DEBUG("Terminal {} writer thread exiting", id);
  in->close_receiver();
  close(fd);
}

}  // namespace

Bytes CanonicalLineCap::fit(const Bytes& chunk, const struct termios& tty) {
  const auto is = [&](uint8_t c, int slot) { return tty.c_cc[slot] != _POSIX_VDISABLE && c == tty.c_cc[slot]; };
  Bytes out;
  out.reserve(std::min(chunk.size(), kCanonicalLineCap));
  for (uint8_t c : chunk) {
    const bool cr_ends = c == '\r' && (tty.c_iflag & ICRNL) && !(tty.c_iflag & IGNCR);
    const bool interrupts = (tty.c_lflag & ISIG) && (is(c, VINTR) || is(c, VQUIT) || is(c, VSUSP));
    if (c == '\n' || cr_ends || is(c, VEOL) || is(c, VEOL2) || is(c, VEOF) || is(c, VKILL) || interrupts) {
      line_ = 0;
    } else if (is(c, VERASE) || is(c, VWERASE)) {
      if (line_ > 0) --line_;
    } else if (line_ < kCanonicalLineCap) {
      ++line_;
    } else {
      ++dropped_;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

wyq_common::Result<IoHandles> start_io_threads(int master_fd, int32_t terminal_id) {
  int rfd = fcntl(master_fd, F_DUPFD_CLOEXEC, 0);
  if (rfd < 0) return wyq_common::make_error("Failed to get reader");
  int wfd = fcntl(master_fd, F_DUPFD_CLOEXEC, 0);
  if (wfd < 0) {
    close(rfd);
    return wyq_common::make_error("Failed to get writer");
  }
  IoHandles h{std::make_shared<InputChannel>(), std::make_shared<OutputChannel>(),
              std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(true)};
  try {
    std::thread(reader_loop, rfd, h.output, terminal_id, h.exiting, h.attached).detach();
  } catch (const std::system_error&) {
    close(rfd);
    close(wfd);
    return wyq_common::make_error("Failed to start the terminal reader");
  }
  try {
    std::thread(writer_loop, wfd, h.input, terminal_id).detach();
  } catch (const std::system_error&) {
    // The reader ends by itself once the shell goes.
    close(wfd);
    return wyq_common::make_error("Failed to start the terminal writer");
  }
  return h;
}

}  // namespace server::terminal_service
