#pragma once

// A real Wayland compositor for the tests: weston on a runtime directory of its
// own, ready once it answers a round trip on its socket "pt-wl". Ends with the object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// weston on its own runtime directory. Its socket appears before it loads its
// shell and enters its loop, so the first requests of a test could wait on that.
// The pixman renderer keeps repaints short: GL here is llvmpipe, on the
// compositor's one thread, and stalls it several times longer under load.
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
    std::vector<std::string> args = {"/usr/bin/weston",  "--backend=" + backend, "--use-pixman", "--socket=pt-wl",
                                     "--idle-time=0",    "--no-config",
                                     "--log=" + (dir_ / "weston.log").string()};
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
      if (fs::exists(socket) && answers(socket, deadline)) {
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
  // One round trip by the deadline. A connect between the socket's bind and its
  // listen is refused; the caller tries again.
  static bool answers(const fs::path& socket, std::chrono::steady_clock::time_point deadline) {
    wl_display* d = wl_display_connect(socket.c_str());
    if (d == nullptr) return false;
    bool done = false;
    static const wl_callback_listener on_done = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* sync = wl_display_sync(d);
    wl_callback_add_listener(sync, &on_done, &done);
    while (wl_display_dispatch_pending(d) >= 0 && !done) {
      if (wl_display_flush(d) < 0 && errno != EAGAIN) break;
      if (wl_display_prepare_read(d) != 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{wl_display_get_fd(d), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        wl_display_cancel_read(d);
        break;
      }
      if (wl_display_read_events(d) < 0) break;
    }
    wl_callback_destroy(sync);
    wl_display_disconnect(d);
    return done;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
