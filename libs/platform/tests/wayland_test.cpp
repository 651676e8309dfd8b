#include "platform/wayland.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "scoped_env.h"

namespace pl = platform::linux;

using test::ScopedEnv;

namespace {

// The socket's file appears at its bind, before the compositor listens on it: a
// connection is what tells that it is up.
bool wayland_socket_accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

TEST(WaylandOutputs, NoCompositorIsAnError) {
  char dir[] = "/tmp/pt-wl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
  ScopedEnv display("WAYLAND_DISPLAY", "pt-no-compositor");
  ScopedEnv socket("WAYLAND_SOCKET", std::nullopt);
  EXPECT_FALSE(pl::wayland_outputs().has_value());
  std::filesystem::remove_all(dir);
}

// A headless weston with one output turned by 90 degrees.
TEST(WaylandOutputs, HeadlessWeston) {
  if (::access("/usr/bin/weston", X_OK) != 0) GTEST_SKIP() << "weston is not installed";
  char dir[] = "/tmp/pt-wl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  ::chmod(dir, 0700);
  std::ofstream(root + "/weston.ini") << "[core]\nshell=kiosk-shell.so\n"
                                         "[output]\nname=headless\ntransform=rotate-90\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    const std::string config = "--config=" + root + "/weston.ini";
    const std::string log = "--log=" + root + "/weston.log";
    ::execl("/usr/bin/weston", "weston", "--backend=headless-backend.so", "--socket=ptwl", "--width=800",
            "--height=600", config.c_str(), log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool exited = false;
  while (!wayland_socket_accepts(root + "/ptwl") && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (exited || !wayland_socket_accepts(root + "/ptwl")) {
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::stringstream log;
    log << std::ifstream(root + "/weston.log").rdbuf();
    std::filesystem::remove_all(root);
    GTEST_SKIP() << "weston did not start here: " << log.str();
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", root);
    ScopedEnv display("WAYLAND_DISPLAY", "ptwl");
    auto outputs = pl::wayland_outputs();
    ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
    ASSERT_EQ(outputs->size(), 1u);
    const auto& o = outputs->front();
    EXPECT_EQ(o.name, "headless");
    EXPECT_EQ(o.rotation, 90u);
    // The mode keeps its unrotated pixel size; the logical size is turned.
    EXPECT_EQ(o.width, 800);
    EXPECT_EQ(o.height, 600);
    ASSERT_TRUE(o.logical_size.has_value());
    EXPECT_EQ(*o.logical_size, std::make_pair(600, 800));
    EXPECT_GT(o.refresh, 0);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
}

}  // namespace
