#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/identity/processes.h"
#include "platform/processes.h"
#include "temp_home.h"
#include "text/quote.h"
#include "wyq_common/config/config.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

class ScopedAppdir {
 public:
  explicit ScopedAppdir(const std::optional<std::string>& v) {
    if (const char* old = std::getenv("APPDIR")) old_ = old;
    if (v) {
      ::setenv("APPDIR", v->c_str(), 1);
    } else {
      ::unsetenv("APPDIR");
    }
  }
  ~ScopedAppdir() {
    if (old_) {
      ::setenv("APPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("APPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

int wait_for(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child side of the spawn test: this same program, started by spawn_self.
TEST(SpawnSelfChild, WritesTheMarker) {
  const char* marker = std::getenv("PT_SPAWN_MARKER");
  if (!marker) GTEST_SKIP() << "run by SpawnSelf only";
  std::ofstream(marker) << "started";
}

using SpawnSelf = test::TempHome;

TEST_F(SpawnSelf, StartsTheRunningExecutable) {
  const fs::path marker = home() / "marker";
  ::setenv("PT_SPAWN_MARKER", marker.c_str(), 1);
  for (std::optional<std::string> appdir : {std::optional<std::string>(), std::optional<std::string>(home().string())}) {
    fs::remove(marker);
    // An APPDIR without AppRun falls back to the executable.
    ScopedAppdir scoped(appdir);
    auto child = common::spawn_self({"--gtest_filter=SpawnSelfChild.WritesTheMarker"});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(wait_for(*child), 0);
    EXPECT_EQ(read_file(marker), "started");
  }
  ::unsetenv("PT_SPAWN_MARKER");
}

TEST_F(SpawnSelf, StartsAppRunOfTheAppImageTree) {
  // AppRun starts the built program, as an AppImage's launcher does.
  const fs::path apprun = home() / "AppRun";
  const fs::path out = home() / "out";
  std::ofstream(apprun) << "#!/bin/sh\nexec \"" PT_PROGRAM "\" \"$@\" > \"" << out.string() << "\"\n";
  ::chmod(apprun.c_str(), 0755);
  ScopedAppdir scoped(home().string());
  auto child = common::spawn_self({"--version"});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(wait_for(*child), 0);
  EXPECT_FALSE(read_file(out).empty());
  EXPECT_EQ(read_file(out).back(), '\n');
}

using StopServiceConfig = test::TempHome;

TEST_F(StopServiceConfig, QuotesPathsAndNeedsAnIdentity) {
  using wyq_common::config::Config;
  Config with_id;
  with_id.id = "123456789";
  with_id.key_pair.secret_key = {1, 2, 3};
  const std::string app = wyq_common::config::get_app_name();
  std::string lower = app;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string first = "'/home/o'\\''brien/.config/" + lower + "/" + app + ".toml'";
  const std::string second = "'/home/o'\\''brien/.config/" + lower + "/" + app + "2.toml'";
  const std::string target = "'/root/.config/" + lower + "/'";
  EXPECT_EQ(common::config_copy_commands("/home/o'brien", with_id),
            "[ ! -L " + first + " ] && cp -P --remove-destination " + first + " " + target + "; " + "[ ! -L " +
                second + " ] && cp -P --remove-destination " + second + " " + target + ";");
  EXPECT_EQ(common::config_copy_commands("/root", with_id), "");
  EXPECT_EQ(common::config_copy_commands("", with_id), "");
  Config no_identity = with_id;
  no_identity.id.clear();
  EXPECT_EQ(common::config_copy_commands("/home/a", no_identity), "");
  Config enc_only = no_identity;
  enc_only.enc_id = "enc";
  EXPECT_NE(common::config_copy_commands("/home/a", enc_only), "");
  Config no_key = with_id;
  no_key.key_pair.secret_key.clear();
  EXPECT_EQ(common::config_copy_commands("/home/a", no_key), "");
}

// The commands run as root over files the user controls: run them for real with
// root's directory on a private tmpfs.
TEST_F(StopServiceConfig, CopiesAsRootNeverFollowLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  using wyq_common::config::Config;
  Config with_id;
  with_id.id = "123456789";
  with_id.key_pair.secret_key = {1, 2, 3};
  const std::string app = wyq_common::config::get_app_name();
  std::string lower = app;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path user_dir = home() / ".config" / lower;
  fs::create_directories(user_dir);
  const fs::path secret = home() / "secret";
  const fs::path victim = home() / "victim";
  write(secret, "root-only");
  write(victim, "untouched");
  fs::create_symlink(secret, user_dir / (app + ".toml"));
  write(user_dir / (app + "2.toml"), "fresh");
  const std::string commands = common::config_copy_commands(home().string(), with_id);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const fs::path root_dir = fs::path("/root/.config") / lower;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/root", "tmpfs", 0, nullptr) != 0) {
          std::fprintf(stderr, "no private /root\n");
          std::_Exit(2);
        }
        fs::create_directories(root_dir);
        // A link already in root's directory must be replaced, not written through.
        fs::create_symlink(victim, root_dir / (app + "2.toml"));
        (void)!std::system(("/bin/sh -c " + text::shell_quoted(commands) + " 2>/dev/null").c_str());
        const bool first_copied = fs::exists(fs::symlink_status(root_dir / (app + ".toml")));
        const bool second_regular = fs::is_regular_file(fs::symlink_status(root_dir / (app + "2.toml")));
        std::fprintf(stderr, "first %d second %d '%s' victim '%s'\n", first_copied ? 1 : 0, second_regular ? 1 : 0,
                     read_file(root_dir / (app + "2.toml")).c_str(), read_file(victim).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "first 0 second 1 'fresh' victim 'untouched'");
}

TEST_F(StopServiceConfig, SetsTheOptionEvenWithNothingToCopy) {
  using wyq_common::config::Config;
  (void)common::stop_service_config_commands(true);
  EXPECT_EQ(Config::get_option("stop-service"), "Y");
  if (::getuid() == 0) {
    EXPECT_EQ(common::stop_service_config_commands(true), "");
  }
  (void)common::stop_service_config_commands(false);
  EXPECT_EQ(Config::get_option("stop-service"), "");
}

// ---- other instances of the program ----

using common::InstanceScope;

platform::ProcessInfo proc(pid_t pid, std::string exe, std::vector<std::string> args, std::optional<pid_t> session = 1,
                           uid_t uid = 1000) {
  return {pid, std::move(exe), std::move(args), session, uid};
}

TEST(OtherInstance, RoleIsTheFirstArgumentAndAnEmptyRoleIsAWindow) {
  struct Case {
    std::vector<std::string> args;
    const char* role;
    bool counts;
  };
  const std::vector<Case> cases = {
      {{"/opt/p"}, "", true},
      {{}, "", true},
      {{"/opt/p", "x"}, "", true},
      {{"/opt/p", "-"}, "", true},
      {{"/opt/p", "-x"}, "", true},
      {{"/opt/p", "--server"}, "", false},
      {{"/opt/p", "--"}, "", false},
      {{"/opt/p", "--server"}, "--server", true},
      {{"/opt/p", "--server", "x"}, "--server", true},
      {{"/opt/p", "--tray", "--server"}, "--server", false},
      {{"/opt/p", "--server=1"}, "--server", false},
      {{"/opt/p"}, "--server", false},
  };
  for (const auto& c : cases) {
    const std::vector<platform::ProcessInfo> procs = {proc(10, "/opt/p", {"/opt/p", "--server"}), proc(11, "/opt/p", c.args)};
    EXPECT_EQ(common::other_instance_in(procs, "/opt/p", 10, 1000, c.role, InstanceScope::Everyone), c.counts)
        << "role '" << c.role << "', " << c.args.size() << " arguments" << (c.args.size() > 1 ? ", first " + c.args[1] : "");
  }
}

TEST(OtherInstance, ScopesPathsAndTheCallerItself) {
  struct Case {
    const char* name;
    platform::ProcessInfo other;
    InstanceScope scope;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"the caller itself", proc(10, "/opt/p", {"/opt/p"}), InstanceScope::Everyone, false},
      {"another path", proc(11, "/opt/q", {"/opt/q"}), InstanceScope::Everyone, false},
      {"a path that only starts alike", proc(11, "/opt/p2", {"/opt/p"}), InstanceScope::Everyone, false},
      {"same session", proc(11, "/opt/p", {"/opt/p"}, 1), InstanceScope::SameSession, true},
      {"another session", proc(11, "/opt/p", {"/opt/p"}, 2), InstanceScope::SameSession, false},
      {"another session, any scope", proc(11, "/opt/p", {"/opt/p"}, 2), InstanceScope::Everyone, true},
      {"another user, same session", proc(11, "/opt/p", {"/opt/p"}, 1, 0), InstanceScope::SameSession, true},
      {"another user", proc(11, "/opt/p", {"/opt/p"}, 2, 0), InstanceScope::SameUser, false},
      {"same user, another session", proc(11, "/opt/p", {"/opt/p"}, 2, 1000), InstanceScope::SameUser, true},
  };
  for (const auto& c : cases) {
    const std::vector<platform::ProcessInfo> procs = {proc(10, "/opt/p", {"/opt/p", "--server"}), c.other};
    EXPECT_EQ(common::other_instance_in(procs, "/opt/p", 10, 1000, "", c.scope), c.counts) << c.name;
  }
  // Sessions unknown on both sides count as the same.
  const std::vector<platform::ProcessInfo> unknown = {proc(10, "/opt/p", {"/opt/p"}, std::nullopt),
                                                      proc(11, "/opt/p", {"/opt/p"}, std::nullopt)};
  EXPECT_TRUE(common::other_instance_in(unknown, "/opt/p", 10, 1000, "", InstanceScope::SameSession));
  // Unreadable executables never pass for an unreadable own one.
  const std::vector<platform::ProcessInfo> unreadable = {proc(10, "", {"p"}), proc(11, "", {"q"})};
  EXPECT_FALSE(common::other_instance_in(unreadable, "", 10, 1000, "", InstanceScope::Everyone));
}

// Copies of a small program, run as children that wait until their input closes.
class RunningInstances : public test::TempHome {
 protected:
  struct Child {
    pid_t pid = -1;
    int stdin_w = -1;
  };
  enum class Exe { Prog, Link, Copy };

  void SetUp() override {
    test::TempHome::SetUp();
    fs::copy_file(PT_INSTANCE_STUB, home() / "prog");
    fs::copy_file(PT_INSTANCE_STUB, home() / "copy");
    fs::create_symlink(home() / "prog", home() / "link");
  }
  void TearDown() override {
    for (const auto& c : children_) {
      ::close(c.stdin_w);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
    }
    test::TempHome::TearDown();
  }

  fs::path path(Exe e) const { return home() / (e == Exe::Prog ? "prog" : e == Exe::Link ? "link" : "copy"); }

  // Returns once the child runs the program (it has written its byte).
  pid_t start(Exe exe, const std::vector<std::string>& args, bool own_session = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const std::string program = path(exe).string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    char ready = 0;
    const bool started = rc == 0 && ::read(out[0], &ready, 1) == 1;
    ::close(out[0]);
    if (rc == 0) children_.push_back({pid, in[1]});
    return started ? pid : -1;
  }

  bool other_instance(pid_t caller, std::string_view role, InstanceScope scope) const {
    return common::other_instance_in(platform::process_snapshot(), fs::canonical(path(Exe::Prog)).string(), caller,
                                     ::geteuid(), role, scope);
  }

 private:
  std::vector<Child> children_;
};

TEST_F(RunningInstances, CountsRunningCopiesByPathRoleAndSession) {
  const pid_t caller = start(Exe::Prog, {"--server"});
  ASSERT_GT(caller, 0);
  EXPECT_FALSE(other_instance(caller, "--server", InstanceScope::Everyone)) << "the caller itself";
  EXPECT_FALSE(other_instance(caller, "", InstanceScope::Everyone));

  ASSERT_GT(start(Exe::Copy, {"x"}), 0);
  EXPECT_FALSE(other_instance(caller, "", InstanceScope::Everyone)) << "a copy at another path";

  ASSERT_GT(start(Exe::Link, {"x"}), 0);
  EXPECT_TRUE(other_instance(caller, "", InstanceScope::SameSession)) << "started through a link to the program";

  ASSERT_GT(start(Exe::Prog, {"--tray"}, true), 0);
  EXPECT_TRUE(other_instance(caller, "--tray", InstanceScope::Everyone));
  EXPECT_TRUE(other_instance(caller, "--tray", InstanceScope::SameUser));
  EXPECT_FALSE(other_instance(caller, "--tray", InstanceScope::SameSession)) << "in a session of its own";

  ASSERT_GT(start(Exe::Prog, {}), 0);
  ASSERT_GT(start(Exe::Prog, {"--server"}), 0);
  EXPECT_TRUE(other_instance(caller, "--server", InstanceScope::SameSession));
}

TEST(OwnProcess, SessionAndExecutable) {
  EXPECT_EQ(platform::process_session_id(::getpid()), ::getsid(0));
  EXPECT_EQ(platform::canonical_exe(::getpid()), fs::canonical("/proc/self/exe").string());
}

}  // namespace
