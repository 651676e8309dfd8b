// The test tool that stores a known two-factor secret: what it writes opens with
// this machine's device key and gives the RFC 6238 codes.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/login/auth_2fa.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

extern char** environ;

namespace {

// Runs the tool to its end; (exit status, standard output).
std::pair<int, std::string> run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), PT_TWO_FACTOR_STORE);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class TwoFactorStore : public test::TempHome {};

TEST_F(TwoFactorStore, StoresASecretTheServerOpens) {
  // Another option already in the file stays.
  write(config_dir() / "Tarnovel2.toml", "[options]\nverification-method = \"use-permanent-password\"\n");
  auto [status, out] = run_tool({"--home", home().string(), "--app", "Tarnovel", "--secret", "12345678901234567890",
                                 "--digits", "8", "--name", "box"});
  ASSERT_EQ(status, 0) << out;

  using wyq_common::config::Config;
  EXPECT_EQ(Config::get_option("verification-method"), "use-permanent-password");
  EXPECT_EQ(Config::get_option("2fa") + "\n", out);
  auto totp = auth_2fa::get_2fa();
  ASSERT_TRUE(totp) << totp.error().message;
  EXPECT_EQ(totp->generate(59), "94287082");
  EXPECT_EQ(totp->account_name(), "box");
}

TEST_F(TwoFactorStore, RefusesIncompleteArguments) {
  EXPECT_EQ(run_tool({"--home", home().string()}).first, 2);
  EXPECT_EQ(run_tool({"--secret"}).first, 2);
}

}  // namespace
