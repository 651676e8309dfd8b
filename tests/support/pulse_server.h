#pragma once

// A PulseAudio server of the test's own, with one null sink named "null" (its
// monitor source is "null.monitor"). Clients of this process find it through
// XDG_RUNTIME_DIR and PULSE_RUNTIME_PATH, which start() sets.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test {

class PulseServer {
 public:
  PulseServer() = default;
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() { stop(); }

  // Starts the server with its runtime files under `runtime`; the reason to skip
  // when it cannot run here.
  std::optional<std::string> start(const std::filesystem::path& runtime) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/bin/pulseaudio")) return "pulseaudio is not installed";
    runtime_ = runtime;
    fs::create_directories(runtime_ / "pulse");
    fs::permissions(runtime_, fs::perms(0700));
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (runtime_ / "pulse").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    int in = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(in, (runtime_ / "pulse").c_str(), IN_CREATE);
    std::vector<std::string> args{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                  "--disallow-exit", "--use-pid-file=no", "--system=no",
                                  "--load=module-native-protocol-unix",
                                  "--load=module-null-sink sink_name=null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      ::close(in);
      return "pulseaudio could not be started";
    }
    // Ready when its socket appears.
    bool ready = fs::exists(runtime_ / "pulse" / "native");
    while (!ready) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      // Its output is drained; at its end pulseaudio has gone.
      if (::read(in, buf, sizeof(buf)) <= 0) break;
      ready = fs::exists(runtime_ / "pulse" / "native");
    }
    ::close(in);
    if (!ready) return "pulseaudio did not come up";
    return std::nullopt;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  const std::filesystem::path& runtime() const { return runtime_; }

 private:
  std::filesystem::path runtime_;
  pid_t pid_ = -1;
};

}  // namespace test
