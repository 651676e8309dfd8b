#include "platform/audio.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/pulse_library.h"

namespace pl = platform::linux;

namespace {

// Points the PulseAudio client at `server` for the life of the object.
class ScopedServer {
 public:
  explicit ScopedServer(const std::string& server) {
    if (const char* s = std::getenv("PULSE_SERVER")) old_ = s;
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ScopedServer() {
    if (old_) {
      ::setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PulseSources, NoServerLogsOnce) {
  char dir[] = "/tmp/pt-pulse-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ScopedServer none(std::string("unix:") + dir + "/no-socket");
  platform_test::LogCapture logs;
  EXPECT_TRUE(pl::get_pa_sources().empty());
  EXPECT_FALSE(pl::default_audio_input().has_value());
  EXPECT_EQ(logs.count_containing("Failed to get_pa_sources: ", platform::LogLevel::Error), 1u);
  EXPECT_EQ(logs.count_containing("Failed to get_pa_source: ", platform::LogLevel::Error), 1u);
  std::filesystem::remove_all(dir);
}

#ifdef PT_HOLLOW_PULSE_DIR
// This test program again, with a PulseAudio client library that lacks the entry
// points first on its library path: the callers get "not available", not a crash.
TEST(PulseLibrary, WithoutItsEntryPointsCallersGetAnError) {
  if (std::getenv("PT_HOLLOW_PULSE_CHILD")) {
    platform_test::LogCapture logs;
    auto lib = platform::pulse::library();
    ASSERT_FALSE(lib.has_value());
    EXPECT_EQ(lib.error().message, "PulseAudio is not available: no pa_strerror");
    EXPECT_TRUE(pl::get_pa_sources().empty());
    EXPECT_FALSE(pl::default_audio_input().has_value());
    EXPECT_EQ(logs.count_containing("Failed to get_pa_sources: PulseAudio is not available", platform::LogLevel::Error),
              1u);
    return;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PT_HOLLOW_PULSE_CHILD", "1", 1);
    ::setenv("LD_LIBRARY_PATH", PT_HOLLOW_PULSE_DIR, 1);
    ::execl("/proc/self/exe", "platform_tests", "--gtest_filter=PulseLibrary.WithoutItsEntryPointsCallersGetAnError",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// A private PulseAudio with one null sink: its monitor is a source like any other.
TEST(PulseSources, RealServerWithNullSink) {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
  char dir[] = "/tmp/pt-pulse-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  const std::string socket = root + "/native";
  const std::string config = root + "/default.pa";
  {
    FILE* f = std::fopen(config.c_str(), "w");
    std::fprintf(f,
                 "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
                 "load-module module-null-sink sink_name=pt_null sink_properties=device.description=PtNull\n",
                 socket.c_str());
    std::fclose(f);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", root.c_str(), 1);
    ::setenv("PULSE_STATE_PATH", root.c_str(), 1);
    ::execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--system=false", "-F", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Root may run it only with --system; that case is reported by the missing socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  bool exited = false;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (exited || !std::filesystem::exists(socket)) {
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root);
    GTEST_SKIP() << "pulseaudio did not start here";
  }
  {
    ScopedServer server("unix:" + socket);
    auto sources = pl::get_pa_sources();
    bool monitor = false;
    for (const auto& [name, description] : sources) monitor = monitor || name == "pt_null.monitor";
    EXPECT_TRUE(monitor) << sources.size();
    auto def = pl::default_audio_input();
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->first, "pt_null.monitor");
    EXPECT_EQ(def->second, "Monitor of PtNull");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
}

}  // namespace
