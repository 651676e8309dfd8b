#include "platform/run_as_user.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/users.h"
#include "scoped_env.h"

namespace pl = platform::linux;
using test::ScopedEnv;

namespace {

std::string value_of(const pl::EnvList& env, const std::string& name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return "<absent>";
}

std::vector<std::string> names_of(const pl::EnvList& env) {
  std::vector<std::string> out;
  for (const auto& p : env) out.push_back(p.first);
  return out;
}

TEST(IsValidEnvName, FollowsTheShellNameRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"DISPLAY", true}, {"_x", true},   {"a1_B", true}, {"", false},  {"1BAD", false},
               {"A-B", false},    {"A B", false}, {"A=B", false}, {"Ä", false}, {"X\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(pl::is_valid_env_name(c.name), c.valid) << c.name;
}

// The user's ids come from the user database; the environment is the allow-list
// and the caller's pairs, never the caller's own environment.
TEST(UserCommand, StartsTheProgramWithTheUsersIdsAndAnExplicitEnvironment) {
  auto daemon = platform::user_by_name("daemon");
  if (!daemon) GTEST_SKIP() << "no user 'daemon' in the user database";
  ScopedEnv leak("PT_ROOT_ONLY_SECRET", "s3cret");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv lc("LC_TIME", "C");
  platform_test::LogCapture logs;

  const std::string uid = std::to_string(daemon->uid);
  auto cmd = pl::user_command({uid,
                               "daemon",
                               "/opt/pt/pellamtarnovel",
                               {"--cm"},
                               {{"DISPLAY", ":0"}, {"1BAD", "x"}, {"HOME", "/srv/session-home"}}});
  ASSERT_TRUE(cmd) << cmd.error().message;
  ASSERT_EQ(cmd->argv.size(), 7u);
  EXPECT_TRUE(cmd->argv[0].ends_with("/setpriv")) << cmd->argv[0];
  const std::vector<std::string> rest(cmd->argv.begin() + 1, cmd->argv.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"--reuid=" + uid, "--regid=" + std::to_string(daemon->gid), "--init-groups",
                                            "--", "/opt/pt/pellamtarnovel", "--cm"}));

  EXPECT_EQ(value_of(cmd->env, "XDG_RUNTIME_DIR"), "/run/user/" + uid);
  EXPECT_EQ(value_of(cmd->env, "USER"), "daemon");
  EXPECT_EQ(value_of(cmd->env, "LOGNAME"), "daemon");
  EXPECT_EQ(value_of(cmd->env, "HOME"), "/srv/session-home");  // the caller's value wins
  EXPECT_EQ(value_of(cmd->env, "DISPLAY"), ":0");
  EXPECT_EQ(value_of(cmd->env, "LANG"), "de_DE.UTF-8");
  EXPECT_EQ(value_of(cmd->env, "LC_TIME"), "C");
  EXPECT_NE(value_of(cmd->env, "PATH"), "<absent>");
  EXPECT_EQ(value_of(cmd->env, "1BAD"), "<absent>");
  EXPECT_EQ(value_of(cmd->env, "PT_ROOT_ONLY_SECRET"), "<absent>");
  auto names = names_of(cmd->env);
  EXPECT_EQ(std::count(names.begin(), names.end(), "HOME"), 1);
  EXPECT_EQ(logs.count("Skipping environment variable with invalid key: '1BAD'. Only [A-Za-z_][A-Za-z0-9_]* are "
                       "allowed in sudo context."),
            1u);
}

TEST(UserCommand, RefusesUsersItCannotVouchFor) {
  auto daemon = platform::user_by_name("daemon");
  if (!daemon) GTEST_SKIP() << "no user 'daemon' in the user database";
  struct Case {
    const char* what;
    std::string uid, name, error_part;
  } cases[] = {
      {"no uid", "", "daemon", "No valid uid"},
      {"uid that is no number", "1x", "daemon", "Invalid uid"},
      {"uid of another user", std::to_string(daemon->uid + 4242), "daemon", "has uid"},
      {"unknown user", "4711", "pt-no-such-user", "Unknown user"},
      {"root", "0", "root", "as root"},
  };
  for (const auto& c : cases) {
    auto cmd = pl::user_command({c.uid, c.name, "/opt/pt/pellamtarnovel", {"--server"}, {}});
    ASSERT_FALSE(cmd) << c.what;
    EXPECT_NE(cmd.error().message.find(c.error_part), std::string::npos) << c.what << ": " << cmd.error().message;
  }
}

TEST(RunAsUser, AnEmptyUidStartsNothing) {
  auto child = pl::run_as_user({"--cm"}, std::make_pair(std::string(), std::string("alice")), {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "No valid uid");
}

TEST(ChildProcess, KillAndWaitGoThroughThePidfd) {
  auto child = pl::spawn_child({"/bin/sleep", "1000"}, {});
  ASSERT_TRUE(child) << child.error().message;
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(child->exited());
  EXPECT_TRUE(WIFSIGNALED(child->status()) && WTERMSIG(child->status()) == SIGKILL);
  // Once collected, the id may belong to someone else: killing again must do nothing.
  EXPECT_TRUE(child->kill());
  EXPECT_FALSE(pl::spawn_child({"sleep", "1"}, {}));
}

}  // namespace
