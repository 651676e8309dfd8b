// Whom a terminal login's shells run as, for a root server and an ordinary one.

#include "server/login/terminal_user.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using server::choose_terminal_user;

TEST(TerminalUser, ARootServerNeverRunsRootShellsForTheDevicePasswordAlone) {
  // The account whose password the stand-in check accepts.
  const auto check = [](std::string_view user, std::string_view password) -> wyq_common::Result<void> {
    if ((user == "root" || user == "nobody") && password == "right") return {};
    return wyq_common::make_error("Authentication failure");
  };
  const auto nobody = platform::user_by_name("nobody");
  ASSERT_TRUE(nobody) << "the test needs the nobody account";
  const struct {
    const char* what;
    uid_t server;
    std::string os_user, os_password, desktop;
    std::optional<uid_t> run_as;  // nothing: the server's own user when not refused
    std::string refusal;
    bool failed_credential;
  } cases[] = {
      {"an ordinary server runs its own", 1000, "", "", "", std::nullopt, "", false},
      {"an ordinary server ignores an OS login", 1000, "root", "wrong", "", std::nullopt, "", false},
      {"the desktop user", 0, "", "", "nobody", nobody->uid, "", false},
      {"root at the desktop is no user to run as", 0, "", "", "root", std::nullopt,
       std::string(server::kOsLoginRequired), false},
      {"nobody at the desktop and no login", 0, "", "", "", std::nullopt, std::string(server::kOsLoginRequired), false},
      {"a verified account", 0, "nobody", "right", "root", nobody->uid, "", false},
      {"root's own password", 0, "root", "right", "", uid_t{0}, "", false},
      {"a wrong password", 0, "nobody", "wrong", "nobody", std::nullopt, std::string(server::kOsLoginFailed), true},
      {"root with a wrong password", 0, "root", "", "nobody", std::nullopt, std::string(server::kOsLoginFailed), true},
      {"an unknown account", 0, "no-such-user-pt", "right", "", std::nullopt, std::string(server::kOsLoginFailed),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = choose_terminal_user(c.server, c.os_user, c.os_password, c.desktop, check);
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.failed_credential, c.failed_credential);
    ASSERT_EQ(got.run_as.has_value(), c.run_as.has_value());
    if (c.run_as) {
      EXPECT_EQ(got.run_as->uid, *c.run_as);
    }
  }
}

}  // namespace
