#pragma once

// A real X server for the tests: Xvfb on a display number it picks itself, told
// back through -displayfd once it accepts clients, so that tests never guess a
// free number or wait by time. -noreset keeps what a helper program (xrandr) set
// after it disconnects. Ends with the object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

extern char** environ;

namespace test_support {

class Xvfb {
 public:
  // `screens` holds one "WxHxD" per screen; `extra` is appended to the options.
  explicit Xvfb(std::vector<std::string> screens = {"1280x720x24"}, std::vector<std::string> extra = {}) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The server writes its display number to descriptor 3, the pipe below.
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    for (size_t i = 0; i < screens.size(); ++i) {
      args.push_back("-screen");
      args.push_back(std::to_string(i));
      args.push_back(screens[i]);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's end of the pipe, as a fixed descriptor without close-on-exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        break;
      }
      number += c;
    }
    ::close(fds[0]);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One X server for the whole test binary, started on first use.
inline const Xvfb& shared_xvfb() {
  static auto* x = new Xvfb();
  static const bool cleanup = [] {
    std::atexit([] { delete x; });
    return true;
  }();
  (void)cleanup;
  return *x;
}

}  // namespace test_support
