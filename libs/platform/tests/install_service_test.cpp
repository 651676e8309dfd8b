// Installing and removing the system unit: the scripts handed to the privilege
// helper, "stop-service" across success, failure and cancel, and the relaunch.

#include "platform/install_service.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_capture.h"
#include "platform/session.h"

namespace {

namespace fs = std::filesystem;
namespace pl = platform::linux;

constexpr const char* kCopies = "cp -f 'a' '/root/.config/pellamtarnovel/';";

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.outputs["which systemctl"] = "/usr/bin/systemctl\n";
    hooks_ = {
        .stop_service_config_commands =
            [this](bool stop) {
              options_["stop-service"] = stop ? "Y" : "";
              return std::string(kCopies);
            },
        .get_stop_service = [this] { return options_["stop-service"]; },
        .set_stop_service = [this](const std::string& v) { options_["stop-service"] = v; },
        .app_name = [] { return std::string("PellamTarnovel"); },
        .before_exit = {},
        .run_privileged = [this](const std::vector<std::string>& commands) -> wyq_common::Result<void> {
          scripts_.push_back(commands);
          installing_during_run_ = platform::is_installing_service();
          if (outcome_) return {};
          return wyq_common::make_error("the password dialog was cancelled");
        },
    };
  }

  pl::InstallHooks hooks_;

  platform_test::FakeRunner runner_;
  std::map<std::string, std::string> options_;
  std::vector<std::vector<std::string>> scripts_;
  bool outcome_ = true;
  std::optional<bool> installing_during_run_;
};

TEST_F(ServiceInstall, InstallRunsOneScriptAndKeepsStopServiceOnFailure) {
  const std::string script = std::string(kCopies) + " systemctl enable pellamtarnovel; systemctl start pellamtarnovel;";
  struct Case {
    const char* before;
    bool succeeds;
    const char* after;
  };
  // A cancelled prompt leaves the device as it was (a running service stays online).
  for (const Case c : {Case{"", true, ""}, Case{"Y", true, ""}, Case{"", false, ""}, Case{"Y", false, "Y"}}) {
    SCOPED_TRACE(std::string("before '") + c.before + "', succeeds " + (c.succeeds ? "yes" : "no"));
    options_["stop-service"] = c.before;
    outcome_ = c.succeeds;
    scripts_.clear();
    platform_test::LogCapture log;
    pl::install_service(hooks_);
    ASSERT_EQ(scripts_.size(), 1u);
    EXPECT_EQ(scripts_[0], std::vector<std::string>{script});
    EXPECT_EQ(options_["stop-service"], c.after);
    EXPECT_EQ(installing_during_run_, true);
    EXPECT_FALSE(platform::is_installing_service());
    EXPECT_EQ(log.count("Installing service..."), 1u);
  }
}

TEST_F(ServiceInstall, UninstallFailureRestoresStopService) {
  for (const char* before : {"", "Y"}) {
    SCOPED_TRACE(before);
    options_["stop-service"] = before;
    outcome_ = false;
    scripts_.clear();
    EXPECT_TRUE(pl::uninstall_service(hooks_, true));
    ASSERT_EQ(scripts_.size(), 1u);
    EXPECT_EQ(scripts_[0],
              std::vector<std::string>{std::string(kCopies) +
                                       " systemctl disable pellamtarnovel; systemctl stop pellamtarnovel;"});
    EXPECT_EQ(options_["stop-service"], before);
    EXPECT_TRUE(runner_.started.empty()) << "no relaunch after a failed removal";
  }
}

TEST_F(ServiceInstall, WithoutSystemctlNothingIsDone) {
  runner_.outputs.clear();  // `which systemctl` exits non-zero
  for (bool missing_which : {false, true}) {
    if (missing_which) runner_.missing = {"which"};
    options_["stop-service"] = "Y";
    platform_test::LogCapture log;
    EXPECT_FALSE(pl::is_systemctl_available());
    EXPECT_FALSE(pl::uninstall_service(hooks_, true));
    pl::install_service(hooks_);
    EXPECT_TRUE(scripts_.empty());
    EXPECT_EQ(options_["stop-service"], "Y");
    EXPECT_FALSE(platform::is_installing_service());
    EXPECT_TRUE(log.all().empty());
  }
}

TEST_F(ServiceInstall, SuccessfulRemovalRelaunchesOnlyWhenAskedAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool show_new_window : {true, false}) {
    SCOPED_TRACE(show_new_window);
    EXPECT_EXIT(
        {
          hooks_.stop_service_config_commands = [](bool) { return std::string(); };
          hooks_.get_stop_service = [] { return std::string(); };
          hooks_.set_stop_service = [](const std::string&) {};
          hooks_.before_exit = [this] {
            std::fprintf(stderr, "started %zu: %s\n", runner_.started.size(),
                         runner_.started.empty() ? "" : runner_.started[0].c_str());
          };
          pl::uninstall_service(hooks_, show_new_window);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), show_new_window ? "started 1: sh -c sleep 2; exec '/" : "started 0: \n");
  }
}

TEST(ServiceScripts, RelaunchQuotesThePathForTheShell) {
  struct Case {
    const char* exe;
    const char* command;
  };
  for (const Case c :
       {Case{"/opt/it's/app", "sleep 2; exec '/opt/it'\\''s/app'"},
        Case{"/usr/bin/app", "sleep 2; exec '/usr/bin/app'"}, Case{"/tmp/a b;$(x)", "sleep 2; exec '/tmp/a b;$(x)'"}}) {
    EXPECT_EQ(pl::relaunch_command(c.exe), c.command);
  }
}

// The script text as the shell runs it: exactly these systemctl command lines, in order.
TEST(ServiceScripts, ShellRunsTheExactSystemctlCommandLines) {
  std::string tmpl = (fs::temp_directory_path() / "pt-systemctl-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path record = dir / "argv";
  {
    std::ofstream fake(dir / "systemctl");
    fake << "#!/bin/sh\necho \"systemctl $*\" >> '" << record.string() << "'\n";
  }
  fs::permissions(dir / "systemctl", fs::perms::owner_all);
  struct Case {
    std::string script;
    const char* ran;
  };
  for (const Case& c : {Case{pl::install_script("", "pellamtarnovel"),
                             "systemctl enable pellamtarnovel\nsystemctl start pellamtarnovel\n"},
                        Case{pl::uninstall_script("true;", "pellamtarnovel"),
                             "systemctl disable pellamtarnovel\nsystemctl stop pellamtarnovel\n"}}) {
    SCOPED_TRACE(c.script);
    fs::remove(record);
    auto out =
        platform::run_program("/usr/bin/env", {"PATH=" + dir.string() + ":/usr/bin:/bin", "/bin/sh", "-c", c.script});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->exit_ok);
    std::ifstream in(record);
    std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ran, c.ran);
  }
  fs::remove_all(dir);
}

TEST(ServiceScripts, InstallKindFollowsTheUnitFileThenAppimage) {
  struct stat st {};
  if (::stat("/etc/systemd/system/pellamtarnovel.service", &st) == 0) GTEST_SKIP() << "the unit is installed here";
  const char* saved = std::getenv("APPIMAGE");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(pl::install_kind(), "portable");
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(pl::install_kind(), "unsupported");
  if (keep) ::setenv("APPIMAGE", keep->c_str(), 1);
}

// The user's real home, hidden under a private tmpfs so the test touches nothing there.
TEST(ServiceScripts, RemoveAutostartEntryRemovesOnlyTheAppEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto home = pl::current_user_home_dir();
  if (!home) GTEST_SKIP() << "no home directory for this user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", home->c_str(), "tmpfs", 0, nullptr) != 0) {
          std::fprintf(stderr, "no private home\n");
          std::_Exit(2);
        }
        pl::InstallHooks hooks;
        hooks.app_name = [] { return std::string("PellamTarnovel"); };
        const fs::path dir = fs::path(*home) / ".config/autostart";
        fs::create_directories(dir);
        std::ofstream(dir / "pellamtarnovel.desktop") << "[Desktop Entry]\n";
        std::ofstream(dir / "other.desktop") << "[Desktop Entry]\n";
        platform_test::LogCapture log;
        pl::remove_autostart_entry(hooks);
        const bool removed = !fs::exists(dir / "pellamtarnovel.desktop") && fs::exists(dir / "other.desktop");
        pl::remove_autostart_entry(hooks);  // already gone: silent
        std::fprintf(stderr, "removed %d records %zu\n", removed ? 1 : 0, log.all().size());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "removed 1 records 0");
}

}  // namespace
