#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/processes.h"
#include "temp_home.h"
#include "wyq_common/config.h"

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
  EXPECT_EQ(common::config_copy_commands("/home/o'brien", with_id),
            "cp -f '/home/o'\\''brien/.config/" + lower + "/" + app + ".toml' '/root/.config/" + lower + "/'; " +
                "cp -f '/home/o'\\''brien/.config/" + lower + "/" + app + "2.toml' '/root/.config/" + lower + "/';");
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

}  // namespace
