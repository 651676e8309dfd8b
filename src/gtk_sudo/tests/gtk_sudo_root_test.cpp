// The privilege helper against real sudo and su, run as test users through
// setpriv: the conversation, the terminal relay and the GTK dialogs under Xvfb.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

// After the others: Xlib's macros (None, Bool) break gtest's headers.
#include <X11/Xlib.h>

#include "desktop_user.h"
#include "xvfb.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Output {
  int status = -1;
  std::string out, err;
};

// Runs argv with a fixed environment; collects both streams until the end.
Output run_capture(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  Output r;
  if (rc == 0) {
    pollfd p[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          p[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    ::waitpid(pid, &r.status, 0);
  }
  ::close(o[0]);
  ::close(e[0]);
  return r;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Test users with passwords and sudo rights, gone again with the object. The user
// database is locked by useradd itself; the lock file keeps parallel tests in line.
class TestUsers {
 public:
  TestUsers() {
    const std::string tag = std::to_string(::getpid());
    names_ = {"ptsa" + tag, "ptsb" + tag};
    sudoers_ = "/etc/sudoers.d/ptsudo-" + tag;
    test::UsersLock lock;
    for (const auto& n : names_) {
      if (exit_code(run_capture({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", n}).status) != 0) return;
      created_.push_back(n);
      std::string line = n + ":" + password(n) + "\n";
      if (!pipe_to({"/usr/sbin/chpasswd"}, line)) return;
    }
    std::ofstream f(sudoers_);
    for (const auto& n : names_) f << n << " ALL=(ALL:ALL) ALL\nDefaults:" << n << " timestamp_timeout=0\n";
    f.close();
    fs::permissions(sudoers_, fs::perms::owner_read | fs::perms::group_read);
    ok_ = true;
  }
  ~TestUsers() {
    test::UsersLock lock;
    std::error_code ec;
    fs::remove(sudoers_, ec);
    for (const auto& n : created_) run_capture({"/usr/sbin/userdel", "-r", "-f", n});
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return names_[0]; }
  const std::string& b() const { return names_[1]; }
  static std::string password(const std::string& name) { return "Pw-" + name + "-7"; }
  std::string home(const std::string& name) const { return "/home/" + name; }

  // setpriv as `user` with a small fixed environment, then `args`.
  std::vector<std::string> as_user(const std::string& user, std::vector<std::string> args) const {
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  std::vector<std::string> env_of(const std::string& user, const std::string& display = "") const {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home(user), "USER=" + user,
                                    "LANG=C.UTF-8", "NO_AT_BRIDGE=1"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
  }

 private:
  static bool pipe_to(const std::vector<std::string>& args, const std::string& input) {
    std::string script = args[0] + " <<'EOF'\n" + input + "EOF\n";
    return exit_code(run_capture({"/bin/sh", "-c", script}).status) == 0;
  }
  std::vector<std::string> names_;
  std::vector<std::string> created_;
  std::string sudoers_;
  bool ok_ = false;
};

const char* kHelper = GTK_SUDO_TEST_HELPER;

class GtkSudoAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create test users and run sudo as them";
    if (::access("/usr/bin/sudo", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "sudo or setpriv is not installed";
    }
    users_ = std::make_unique<TestUsers>();
    ASSERT_TRUE(users_->ok()) << "could not create the test users";
  }
  // The conversation with a scripted GTK side; its lines "prompt|…", "error|…", "exit|…".
  Output converse(const std::vector<std::string>& answers, const std::string& command) {
    std::vector<std::string> args = {kHelper, "--conversation"};
    args.insert(args.end(), answers.begin(), answers.end());
    args.push_back("--");
    args.push_back(command);
    return run_capture(users_->as_user(users_->a(), args), users_->env_of(users_->a()));
  }
  std::unique_ptr<TestUsers> users_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST_F(GtkSudoAsUser, ConversationOutcomes) {
  const std::string a = users_->a(), pa = TestUsers::password(a);
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string command;
    std::vector<std::string> shown;
    int code;
  } cases[] = {
      {"right at once", {a + ":" + pa}, "test $(id -u) = 0", {"prompt|" + a + "||allow", "exit|0"}, 0},
      {"wrong then right",
       {a + ":wrong", a + ":" + pa},
       "test $(id -u) = 0",
       {"prompt|" + a + "||allow", "prompt|" + a + "|Sorry, try again.|fixed", "exit|0"},
       0},
      {"cancelled first", {"cancel"}, "true", {"prompt|" + a + "||allow"}, 255},
      {"failing command with output",
       {a + ":" + pa},
       "echo broken; exit 3",
       {"prompt|" + a + "||allow", "error|broken"},
       255},
      {"failing command without output", {a + ":" + pa}, "exit 4", {"prompt|" + a + "||allow", "exit|4"}, 4},
      // A look-alike prompt from the command itself gets neither a password nor a dialog;
      // its read gives up after a while.
      {"fake prompt after authentication",
       {a + ":" + pa, a + ":" + pa},
       "printf 'Password: '; read -r -t 2 x; exit 0",
       {"prompt|" + a + "||allow", "exit|0"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output r = converse(c.answers, c.command);
    EXPECT_EQ(lines_of(r.out), c.shown) << r.err;
    EXPECT_EQ(exit_code(r.status), c.code) << r.err;
    EXPECT_EQ(r.err.find(pa), std::string::npos) << "a password reached the log";
  }
}

TEST_F(GtkSudoAsUser, SuTakesOnePasswordForTwoPrompts) {
  const std::string a = users_->a(), b = users_->b(), pb = TestUsers::password(b);
  Output r = converse({b + ":" + pb}, "test $(id -u) = 0 && echo ran-as-root");
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"prompt|" + a + "||allow", "exit|0"})) << r.err;
  EXPECT_NE(r.err.find("ran-as-root"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(pb), std::string::npos);

  Output wrong = converse({b + ":nope"}, "true");
  auto shown = lines_of(wrong.out);
  ASSERT_EQ(shown.size(), 2u) << wrong.out << wrong.err;
  EXPECT_TRUE(shown[1].starts_with("error|su:")) << shown[1];
  EXPECT_EQ(exit_code(wrong.status), 255);
}

// Drives the helper's "cmd" mode on a pseudo-terminal, as a user at a terminal would.
TEST_F(GtkSudoAsUser, TerminalRelayWrongThenRight) {
  const std::string a = users_->a(), pa = TestUsers::password(a);
  auto args = users_->as_user(a, {kHelper, "-gtk-sudo", "cmd", "id -u; echo relay-done"});
  auto env = users_->env_of(a);
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  auto start = [&](int& master) {
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  };
  auto echo_on = [](int master) {
    termios t{};
    return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  int master = -1;
  pid_t pid = start(master);
  ASSERT_GE(pid, 0);
  std::string seen;
  // Reads until `count` sudo prompts have been seen or the terminal closes.
  auto read_until_prompts = [&](size_t count) {
    for (;;) {
      size_t n = 0;
      for (size_t at = seen.find("password for sudo"); at != std::string::npos;
           at = seen.find("password for sudo", at + 1)) {
        ++n;
      }
      if (n >= count) return true;
      char buf[1024];
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got <= 0) return false;
      seen.append(buf, static_cast<size_t>(got));
    }
  };
  ASSERT_TRUE(read_until_prompts(1)) << seen;
  ASSERT_EQ(::write(master, "wrong\n", 6), 6);
  ASSERT_TRUE(read_until_prompts(2)) << seen;
  const std::string right = pa + "\n";
  ASSERT_EQ(::write(master, right.data(), right.size()), static_cast<ssize_t>(right.size()));
  read_until_prompts(3);  // to the end of output
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(echo_on(master)) << "the terminal was left without echo";
  ::close(master);
  EXPECT_EQ(exit_code(status), 0) << seen;
  EXPECT_NE(seen.find("Sorry, try again."), std::string::npos) << seen;
  EXPECT_NE(seen.find("relay-done"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\n0\r"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(pa), std::string::npos) << "the typed password was echoed";
  EXPECT_EQ(seen.find("wrong"), std::string::npos) << "the typed password was echoed";

  // Stopped at the prompt by a signal, the helper still gives the terminal its echo back.
  seen.clear();
  pid = start(master);
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(read_until_prompts(1)) << seen;
  EXPECT_FALSE(echo_on(master));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(echo_on(master)) << "the terminal was left without echo";
  ::close(master);
}

// ---- the GTK dialogs under Xvfb ----

class GtkSudoDialogs : public GtkSudoAsUser {
 protected:
  void SetUp() override {
    GtkSudoAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    display_ = test_support::shared_xvfb().display();
    if (display_.empty()) GTEST_SKIP() << "Xvfb did not start";
  }
  void TearDown() override {
    if (HasFailure()) screenshot();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  void start(const std::string& command) {
    auto args = users_->as_user(users_->a(), {kHelper, "-gtk-sudo", "gui", command});
    auto env = users_->env_of(users_->a(), display_);
    int e[2];
    ASSERT_EQ(::pipe2(e, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(e[1]);
    reader_ = std::thread([this, fd = e[0]] {
      char buf[1024];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        log_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      log_closed_ = true;
      changed_.notify_all();
    });
  }
  bool wait_log(const std::string& part, int occurrences = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      int n = 0;
      for (size_t at = log_.find(part); at != std::string::npos; at = log_.find(part, at + 1)) ++n;
      return n >= occurrences || log_closed_;
    }) && !log_closed_;
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exit_code(status);
  }
  Output xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run_capture(args, {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"});
  }
  // The visible dialog, waited for by xdotool itself.
  std::string dialog_window() {
    Output r = xdotool({"search", "--sync", "--onlyvisible", "--name", "PtSudoTest"});
    auto lines = lines_of(r.out);
    return lines.empty() ? "" : lines.back();
  }
  void type_and_enter(const std::string& window, const std::string& text) {
    xdotool({"windowfocus", "--sync", window});
    xdotool({"type", "--delay", "20", text});
    xdotool({"key", "Return"});
  }
  // What a window manager sends when the user closes the window.
  void close_window(const std::string& window) {
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(window);
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
  }
  void screenshot() {
    const fs::path file =
        fs::temp_directory_path() /
        (std::string("gtk_sudo_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".xwd");
    run_capture({"/usr/bin/xwd", "-root", "-display", display_, "-out", file.string()});
    std::printf("screenshot of the failing dialog test: %s\nhelper log:\n%s\n", file.c_str(), log().c_str());
  }

  std::string display_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  bool log_closed_ = false;
};

TEST_F(GtkSudoDialogs, WrongThenRightPassword) {
  const std::string a = users_->a(), pa = TestUsers::password(a);
  start("test $(id -u) = 0");
  const std::string first = dialog_window();
  ASSERT_FALSE(first.empty());
  type_and_enter(first, "wrong");
  // The retry arrives as a new prompt once sudo has refused the first password.
  ASSERT_TRUE(wait_log("Sorry, try again.")) << log();
  ASSERT_TRUE(wait_log("get_echo_turn_off ok", 2)) << log();
  const std::string second = dialog_window();
  ASSERT_FALSE(second.empty());
  type_and_enter(second, pa);
  EXPECT_EQ(wait_exit(), 0) << log();
  EXPECT_NE(log().find("Exit code: 0"), std::string::npos) << log();
  EXPECT_EQ(log().find(pa), std::string::npos);
}

TEST_F(GtkSudoDialogs, ClosingTheDialogCancels) {
  start("true");
  const std::string window = dialog_window();
  ASSERT_FALSE(window.empty());
  close_window(window);
  EXPECT_EQ(wait_exit(), 255) << log();
  EXPECT_NE(log().find("User canceled"), std::string::npos) << log();
}

TEST_F(GtkSudoDialogs, ErrorDialogEndsWithMinusOne) {
  const std::string a = users_->a(), pa = TestUsers::password(a);
  start("echo it failed; exit 5");
  type_and_enter(dialog_window(), pa);
  ASSERT_TRUE(wait_log("Error dialog: it failed, exit code: -1")) << log();
  // The error dialog is the one visible window now; OK closes it.
  const std::string error_window = dialog_window();
  ASSERT_FALSE(error_window.empty());
  xdotool({"windowfocus", "--sync", error_window});
  xdotool({"key", "Return"});
  EXPECT_EQ(wait_exit(), 255) << log();
}

}  // namespace
