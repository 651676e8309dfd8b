#include "platform/nologin.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Accounts from this machine's user database, found by their shells.
std::string first_user_with_shell(std::string_view shell) {
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(shell)) return line.substr(0, line.find(':'));
  }
  return {};
}

TEST(NologinUser, ReadsTheLoginShellFromTheUserDatabase) {
  const std::string nologin = first_user_with_shell(":/usr/sbin/nologin");
  const std::string shell_user = first_user_with_shell(":/bin/bash");
  if (nologin.empty() || shell_user.empty()) GTEST_SKIP() << "no account with nologin or bash in /etc/passwd";
  EXPECT_TRUE(platform::is_nologin_user_named(nologin));
  EXPECT_FALSE(platform::is_nologin_user_named(shell_user));
  // Unknown names, and names a shell would act on, are just unknown users.
  for (const char* name : {"", "no-such-user-pt", "root; touch /tmp/pt-nologin-x", "$(id)"}) {
    EXPECT_FALSE(platform::is_nologin_user_named(name)) << name;
  }
}

}  // namespace
