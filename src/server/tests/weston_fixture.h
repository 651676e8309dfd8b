#pragma once

// A real Wayland compositor for the tests: weston on a runtime directory of its
// own, ready once its socket "pt-wl" appears there. Ends with the object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// weston on its own runtime directory; the socket's appearance says it listens.
class Weston {
 public:
  Weston(const std::string& backend, const std::string& x_display) {
    if (::access("/usr/bin/weston", X_OK) != 0) return;
    std::string tmpl = (fs::temp_directory_path() / "pt-weston-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all);
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_MOVED_TO);
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "DISPLAY=" + x_display,
                                    "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {"/usr/bin/weston", "--backend=" + backend, "--socket=pt-wl", "--idle-time=0",
                                     "--no-config", "--log=" + (dir_ / "weston.log").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const auto socket = dir_ / "pt-wl";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(socket)) {
        ready_ = true;
        break;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      pollfd p{in, POLLIN, 0};
      ::poll(&p, 1, 200);
      char buf[4096];
      while (::read(in, buf, sizeof buf) > 0) {
      }
    }
    ::close(in);
  }
  ~Weston() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  fs::path runtime_dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
