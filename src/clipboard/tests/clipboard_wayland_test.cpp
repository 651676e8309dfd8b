// The clipboard listener on a real Wayland compositor with data control (sway,
// headless), with wl-copy as the other client; and the fall-back to X11.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/clipboard_listener.h"
#include "xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipboard::EventReceiver;
using Status = EventReceiver::Status;
using Kind = clipboard::ClipboardListenerEvent::Kind;
namespace listener = clipboard::clipboard_listener;

constexpr const char* kSway = "/usr/bin/sway";
constexpr const char* kWlCopy = "/usr/bin/wl-copy";
constexpr uid_t kNobody = 65534;

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ClipboardWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSway, X_OK) != 0 || ::access(kWlCopy, X_OK) != 0) {
      GTEST_SKIP() << "sway or wl-copy is not installed (scripts/install-deps)";
    }
    std::string tmpl = (fs::temp_directory_path() / "pt-wlclip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "sway.conf") << "xwayland disable\n";
    // sway refuses to run as root: the compositor then runs as nobody.
    const bool root = ::getuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown((dir_ / "sway.conf").c_str(), kNobody, kNobody), 0);
    }
    ::chmod(dir_.c_str(), 0700);
    std::vector<std::string> args;
    if (root) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (std::string a : std::vector<std::string>{"/usr/bin/env", "-i", "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                          std::string("WLR_BACKENDS=headless"), std::string("WLR_LIBINPUT_NO_DEVICES=1"),
                          std::string("WLR_RENDERER=pixman"), std::string(kSway), std::string("-c"),
                          (dir_ / "sway.conf").string()}) {
      args.push_back(a);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&sway_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (socket_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_, ec)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("wayland-") && e.is_socket()) socket_ = name;
      }
      if (socket_.empty()) std::this_thread::sleep_for(20ms);
    }
    if (socket_.empty()) GTEST_SKIP() << "sway did not start here";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  }
  void TearDown() override {
    listener::unsubscribe("a");
    if (sway_ > 0) {
      ::kill(sway_, SIGTERM);
      int st = 0;
      ::waitpid(sway_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // wl-copy leaves a child serving the selection; only its parent is waited for,
  // and neither holds a pipe of ours.
  static void wl_copy(std::vector<std::string> args) {
    args.insert(args.begin(), kWlCopy);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, kWlCopy, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }

  EnvGuard runtime_{"XDG_RUNTIME_DIR"};
  EnvGuard wayland_{"WAYLAND_DISPLAY"};
  fs::path dir_;
  pid_t sway_ = -1;
  std::string socket_;
};

TEST_F(ClipboardWayland, OneChangePerNewSelectionOnly) {
  wl_copy({"there before"});
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  ASSERT_TRUE(clipboard::ClipboardListener::wait_ready(10s));

  wl_copy({"first"});
  auto r = a.recv_for(10s);
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event.kind, Kind::Changed);
  // Neither a cleared clipboard nor the primary selection is a change.
  wl_copy({"--clear"});
  wl_copy({"--primary", "primary only"});
  EXPECT_EQ(a.recv_for(1s).status, Status::Timeout);
  wl_copy({"second"});
  r = a.recv_for(10s);
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event.kind, Kind::Changed);
  EXPECT_EQ(a.recv_for(500ms).status, Status::Timeout);
}

TEST(ClipboardWaylandFallback, NoCompositorFallsBackToX11) {
  const auto& x = test_support::shared_xvfb();
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  EnvGuard display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "pt-no-such-compositor", 1);
  testing::internal::CaptureStdout();
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  const bool ready = bool(clipboard::ClipboardListener::wait_ready(10s));
  listener::unsubscribe("a");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ready);
  EXPECT_NE(out.find("Failed to start wayland: "), std::string::npos) << out;
  EXPECT_NE(out.find(", fall back to x11"), std::string::npos) << out;
}

}  // namespace
