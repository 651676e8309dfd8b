#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "webview/webview.h"

namespace webview {
namespace {

struct Launches {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  auto callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::move(args), std::move(cwd));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/webview-si-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs fn in a child process and gives its exit status.
  static int in_child(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  // A socket bound at `path` as an instance of our own would leave it; -1 when it cannot be.
  static int bound_at(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static int raw_send(const std::string& path, const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    close(fd);
    return 0;
  }
  std::string dir_;
};

TEST_F(SingleInstance, SecondLaunchHandsOverArgumentsAndFolder) {
  Launches launches;
  ASSERT_FALSE(hand_over_or_listen("org.test.first", {"first"}, launches.callback()));
  int status = in_child([] {
    if (chdir("/") != 0) return 3;
    return hand_over_or_listen("org.test.first", {"--tray", "x y"}, [](auto, auto) {}) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(launches.count(), 1u);
  EXPECT_EQ(launches.seen[0].first, (std::vector<std::string>{"--tray", "x y"}));
  EXPECT_EQ(launches.seen[0].second, "/");
}

TEST_F(SingleInstance, StaleSocketIsTakenOver) {
  int fd = bound_at(dir_ + "/org.test.stale.sock");
  ASSERT_GE(fd, 0);
  close(fd);  // the file stays, nobody listens: a crashed instance
  Launches launches;
  ASSERT_FALSE(hand_over_or_listen("org.test.stale", {}, launches.callback()));
  EXPECT_EQ(in_child([] { return hand_over_or_listen("org.test.stale", {"again"}, [](auto, auto) {}) ? 0 : 1; }), 0);
  ASSERT_EQ(launches.count(), 1u);
  EXPECT_EQ(launches.seen[0].first, std::vector<std::string>{"again"});
}

// An instance in its exit: its listening socket still takes the connection, then
// closes it unread and goes. The launch is not lost: it becomes the instance.
TEST_F(SingleInstance, ALaunchToAnInstanceOnItsWayOutIsNotLost) {
  int listener = bound_at(dir_ + "/org.test.dying.sock");
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::thread dying([listener] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn >= 0) close(conn);
    close(listener);
  });
  Launches launches;
  const bool handed_over = hand_over_or_listen("org.test.dying", {"first"}, launches.callback());
  dying.join();
  ASSERT_FALSE(handed_over) << "the launch counted as handed to a listener that never read it";
  EXPECT_EQ(in_child([] { return hand_over_or_listen("org.test.dying", {"next"}, [](auto, auto) {}) ? 0 : 1; }), 0);
  ASSERT_EQ(launches.count(), 1u);
  EXPECT_EQ(launches.seen[0].first, std::vector<std::string>{"next"});
}

TEST_F(SingleInstance, BadMessagesAreRefusedAndLaterLaunchesStillServed) {
  Launches launches;
  ASSERT_FALSE(hand_over_or_listen("org.test.bad", {}, launches.callback()));
  std::string path = dir_ + "/org.test.bad.sock";
  const std::string big = R"({"args":[")" + std::string(70 * 1024, 'a') + R"("],"cwd":"/"})";
  for (const std::string& text : {std::string("not json"), std::string(R"({"args":[1],"cwd":"/"})"),
                                  std::string(R"({"args":"x","cwd":"/"})"), big})
    EXPECT_EQ(in_child([&] { return raw_send(path, text); }), 0);
  EXPECT_EQ(in_child([] { return hand_over_or_listen("org.test.bad", {"good"}, [](auto, auto) {}) ? 0 : 1; }), 0);
  ASSERT_EQ(launches.count(), 1u);
  EXPECT_EQ(launches.seen[0].first, std::vector<std::string>{"good"});
}

TEST_F(SingleInstance, DescriptorsAreCloseOnExec) {
  Launches launches;
  ASSERT_FALSE(hand_over_or_listen("org.test.cloexec", {}, launches.callback()));
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!target.starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_GE(sockets, 1);
}

TEST_F(SingleInstance, OtherUsersAreRefusedBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  chmod(dir_.c_str(), 0777);
  Launches launches;
  ASSERT_FALSE(hand_over_or_listen("org.test.uid", {}, launches.callback()));
  std::string path = dir_ + "/org.test.uid.sock";
  chmod(path.c_str(), 0777);
  auto as_nobody = [](const std::function<int()>& fn) {
    return in_child([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 4;
      return fn();
    });
  };
  // The listener drops another uid's launch without reading it.
  EXPECT_EQ(as_nobody([&] { return raw_send(path, R"({"args":["intruder"],"cwd":"/"})"); }), 0);
  // The launcher does not hand its arguments to another uid's listener, nor takes its socket.
  EXPECT_EQ(as_nobody([] { return hand_over_or_listen("org.test.uid", {"mine"}, [](auto, auto) {}) ? 0 : 1; }), 1);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(in_child([] { return hand_over_or_listen("org.test.uid", {"legit"}, [](auto, auto) {}) ? 0 : 1; }), 0);
  ASSERT_EQ(launches.count(), 1u);
  EXPECT_EQ(launches.seen[0].first, std::vector<std::string>{"legit"});
}

}  // namespace
}  // namespace webview
