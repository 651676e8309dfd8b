#include "platform/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_capture.h"
#include "platform/processes.h"
#include "platform/users.h"
#include "scoped_env.h"

namespace pl = platform::linux;
using platform_test::FakeRunner;

using test::ScopedEnv;

namespace {

constexpr const char* kFooter = "\n3 sessions listed.\n";

// One session of the recorded loginctl: its line, state and type.
struct Session {
  std::string id, uid, user, seat, state, type;
};

void record(FakeRunner& r, const std::vector<Session>& sessions) {
  std::string list = "SESSION  UID USER  SEAT  TTY\n";
  for (const auto& s : sessions) {
    list += "     " + s.id + " " + s.uid + " " + s.user + " " + s.seat + " tty2\n";
    r.outputs["loginctl show-session -p State " + s.id] = "State=" + s.state + "\n";
    r.outputs["loginctl show-session -p Type " + s.id] = "Type=" + s.type + "\n";
    // As loginctl prints them: in its own order, not the asked one.
    r.outputs["loginctl show-session -p State -p Type " + s.id] = "Type=" + s.type + "\nState=" + s.state + "\n";
  }
  r.outputs["loginctl"] = list + kFooter;
}

struct Clean {
  ScopedEnv forced{"TARNOVEL_FORCED_DISPLAY_SERVER", std::nullopt};
  ScopedEnv type{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv sid{"XDG_SESSION_ID", std::nullopt};
  ScopedEnv flatpak{"FLATPAK_ID", std::nullopt};
};

TEST(Seat0SessionValues, ChoosesTheSessionTheRulesAllow) {
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    bool skip_greeter;
    std::vector<std::string> expected;  // columns 0, 2, 9
  } cases[] = {
      {"active seat0 session", {{"2", "1000", "alice", "seat0", "active", "x11"}}, true, {"2", "alice", ""}},
      {"inactive seat0 session is passed over",
       {{"2", "1000", "alice", "seat0", "online", "x11"}, {"5", "1001", "bob", "seat0", "active", "wayland"}},
       true,
       {"5", "bob", ""}},
      {"greeter on wayland skipped, other active graphical session taken",
       {{"c1", "120", "gdm", "seat0", "active", "wayland"},
        {"7", "1000", "alice", "-", "active", "tty"},
        {"8", "1001", "bob", "-", "active", "x11"}},
       true,
       {"8", "bob", ""}},
      {"greeter on wayland kept without skip_greeter",
       {{"c1", "120", "gdm", "seat0", "active", "wayland"}},
       false,
       {"c1", "gdm", ""}},
      {"greeter on x11 is not skipped", {{"c1", "120", "sddm", "seat0", "active", "x11"}}, true, {"c1", "sddm", ""}},
      {"only a greeter and tty sessions: nothing",
       {{"c1", "120", "gdm", "seat0", "active", "wayland"}, {"7", "1000", "alice", "-", "active", "tty"}},
       true,
       {"", "", ""}},
      {"no sessions", {}, true, {"", "", ""}},
  };
  Clean clean;
  for (const auto& c : cases) {
    FakeRunner r;
    record(r, c.sessions);
    EXPECT_EQ(pl::seat0_session_values({0, 2, 9}, c.skip_greeter), c.expected) << c.name;
  }
}

TEST(Seat0SessionValues, FooterAndMissingLoginctl) {
  Clean clean;
  FakeRunner r;
  // The footer has spaces and "seat0"-free text; a footer naming seat0 is still never chosen.
  r.outputs["loginctl"] = "2 sessions listed on seat0 now\n";
  r.outputs["loginctl show-session -p State -p Type 2"] = "State=active";
  EXPECT_EQ(pl::seat0_session_values({0}, true), std::vector<std::string>{""});
  FakeRunner missing;
  missing.missing = {"loginctl"};
  EXPECT_EQ(pl::seat0_session_values({0, 2}, true), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(pl::is_session_active("2"));
}

TEST(SessionLineColumns, IndexBeyondTheLineIsEmpty) {
  EXPECT_EQ(pl::session_line_columns("  4 1000 alice seat0 tty2\r", {3, 0, 7}),
            (std::vector<std::string>{"seat0", "4", ""}));
}

TEST(SessionQueries, ActiveStateAndDisplayServer) {
  Clean clean;
  FakeRunner r;
  r.outputs["loginctl show-session -p State 1"] = "State=active\n";
  r.outputs["loginctl show-session -p State 2"] = "State=online\n";
  r.outputs["loginctl show-session -p Type 1"] = "Type=Wayland\n";
  r.outputs["loginctl show-session -p Type 2"] = "Type=tty\n";
  r.outputs["loginctl show-session -p Type 3"] = "Type=unspecified  \n";
  EXPECT_TRUE(pl::is_session_active("1"));
  EXPECT_FALSE(pl::is_session_active("2"));
  EXPECT_EQ(pl::display_server_of_session("1"), "wayland");
  EXPECT_EQ(pl::display_server_of_session("2"), "x11");
  {
    ScopedEnv t("XDG_SESSION_TYPE", "X11");
    EXPECT_EQ(pl::display_server_of_session("2"), "x11");
  }
  {
    ScopedEnv t("XDG_SESSION_TYPE", "Wayland");
    EXPECT_EQ(pl::display_server_of_session("3"), "wayland");
  }
}

TEST(DetectDisplayServer, FallsBackStepByStep) {
  Clean clean;
  {
    ScopedEnv forced("TARNOVEL_FORCED_DISPLAY_SERVER", "Wayland");
    FakeRunner r;
    EXPECT_EQ(pl::detect_display_server(), "Wayland");
    EXPECT_TRUE(r.calls.empty());
  }
  {
    FakeRunner r;
    r.missing = {"loginctl"};
    ScopedEnv t("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(pl::detect_display_server(), "x11");
  }
  {
    FakeRunner r;
    record(r, {{"4", "1000", "alice", "seat0", "active", "wayland"}});
    EXPECT_EQ(pl::detect_display_server(), "wayland");
  }
  {
    FakeRunner r;
    record(r, {});
    r.outputs["loginctl show-session -p Type 9"] = "Type=x11\n";
    ScopedEnv sid("XDG_SESSION_ID", "9");
    EXPECT_EQ(pl::detect_display_server(), "x11");
  }
}

TEST(DetectDisplayServer, ProcessWithoutLoginSession) {
  Clean clean;
  char dir_template[] = "/tmp/pt-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string root = dir_template;
  ASSERT_EQ(::mkdir((root + "/self").c_str(), 0700), 0);
  {
    FILE* f = std::fopen((root + "/self/sessionid").c_str(), "w");
    std::fputs("4294967295", f);
    std::fclose(f);
  }
  const std::string saved = platform::proc_root();
  platform::set_proc_root(root);
  FakeRunner r;
  record(r, {});
  EXPECT_EQ(pl::detect_display_server(), "x11");
  {
    ScopedEnv t("XDG_SESSION_TYPE", "");
    EXPECT_EQ(pl::detect_display_server(), "");
  }
  platform::set_proc_root(saved);
  std::filesystem::remove_all(root);
}

TEST(RunShellCommandLinux, KeepsTheTrailingNewLine) {
  EXPECT_EQ(pl::run_shell_command("echo hi").value(), "hi\n");
  EXPECT_EQ(pl::run_shell_command("exit 1").value(), "");
}

TEST(OsRelease, ParsesLikeAwk) {
  struct Case {
    const char* text;
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {"PRETTY_NAME=\"Ubuntu 22.04\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", {"Ubuntu", "22.04"}},
      {"NAME=Debian GNU/Linux\nVERSION_ID=12\n", {"Debian GNU/Linux", "12"}},
      // Cut at a second "=", as awk's field separator does.
      {"NAME=a=b\n", {"a", ""}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::parse_os_release(c.text), c.expected) << c.text;
}

TEST(CurrentUserHomeDir, IsTheUsersDirectory) {
  auto home = pl::current_user_home_dir();
  auto user = platform::user_by_uid(::getuid());
  ASSERT_TRUE(user.has_value());
  if (std::filesystem::is_directory(user->home)) {
    EXPECT_EQ(home, user->home);
  } else {
    EXPECT_FALSE(home.has_value());
  }
}

TEST(ActiveUsername, CacheThenLoginctl) {
  Clean clean;
  if (platform::is_flatpak()) GTEST_SKIP() << "runs inside Flatpak";
  FakeRunner r;
  record(r, {{"3", "1002", "carol", "seat0", "active", "x11"}});
  pl::set_active_user_cache(std::make_pair(std::string("1000"), std::string("alice")));
  EXPECT_EQ(pl::active_username(), "alice");
  EXPECT_EQ(r.count_calls("loginctl"), 0u);
  pl::set_active_user_cache(std::nullopt);
  EXPECT_EQ(pl::active_username(), "carol");
}

// Without a source set the program-wide query is the session's, never the user
// of this process (root, in the service).
TEST(ActiveUsername, TheDefaultFollowsTheSessionQueries) {
  Clean clean;
  if (platform::is_flatpak()) GTEST_SKIP() << "runs inside Flatpak";
  FakeRunner r;
  record(r, {{"3", "1002", "pt-no-such-user", "seat0", "active", "x11"}});
  pl::set_active_user_cache(std::make_pair(std::string("1000"), std::string("alice")));
  EXPECT_EQ(platform::active_username(), "alice");
  pl::set_active_user_cache(std::nullopt);
  EXPECT_EQ(platform::active_username(), "pt-no-such-user");
  EXPECT_FALSE(platform::is_nologin_user());
  // Answers are kept for a second: the changed sessions come from a new runner.
  FakeRunner changed;
  record(changed, {});
  EXPECT_EQ(platform::active_username(), "");
}

TEST(IsLoginScreenWayland, GreeterOnWaylandOnly) {
  Clean clean;
  struct Case {
    Session s;
    bool expected;
  } cases[] = {
      {{"c1", "120", "gdm", "seat0", "active", "x11"}, false},
      {{"c1", "120", "gdm", "seat0", "active", "wayland"}, true},
      {{"c1", "120", "sddm", "seat0", "active", "wayland"}, true},
      {{"2", "1000", "alice", "seat0", "active", "wayland"}, false},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    record(r, {c.s});
    EXPECT_EQ(pl::is_login_screen_wayland(), c.expected) << c.s.user << " " << c.s.type;
  }
}

TEST(IsSessionLocked, ReadsTheLockedHint) {
  Clean clean;
  // The active user must not be a nologin account for the query to run.
  platform::set_active_username_source([] { return std::string("pt-no-such-user"); });
  platform_test::LogCapture logs;
  {
    FakeRunner r;
    record(r, {});
    EXPECT_FALSE(pl::is_session_locked());
    EXPECT_EQ(logs.count("Failed to check is locked, session is empty."), 1u);
  }
  for (auto [hint, locked] : {std::pair{"LockedHint=no\n", false}, std::pair{"LockedHint=yes\n", true}}) {
    FakeRunner r;
    record(r, {{"2", "1000", "alice", "seat0", "active", "x11"}});
    r.outputs["loginctl show-session 2 --property=LockedHint"] = hint;
    EXPECT_EQ(pl::is_session_locked(), locked) << hint;
  }
  platform::set_active_username_source(nullptr);
}

// A session's threads ask about the seat many times a second: within a second
// each distinct query starts loginctl once, and later ones see changes.
TEST(SessionQueries, AQueryRepeatedWithinASecondStartsNoProcess) {
  Clean clean;
  platform::set_active_username_source([] { return std::string("pt-no-such-user"); });
  FakeRunner r;
  record(r, {{"2", "1000", "alice", "seat0", "active", "x11"}});
  r.outputs["loginctl show-session 2 --property=LockedHint"] = "LockedHint=no\n";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(pl::is_session_locked());
    EXPECT_EQ(pl::seat0_session_values({0, 2}, true), (std::vector<std::string>{"2", "alice"}));
    EXPECT_TRUE(pl::is_session_active("2"));
  }
  const bool within_a_second = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900);
  if (within_a_second) {
    EXPECT_EQ(r.count_calls("loginctl"), 4u) << "the listing, State and Type, State, LockedHint";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r.outputs["loginctl show-session 2 --property=LockedHint"] = "LockedHint=yes\n";
  EXPECT_TRUE(pl::is_session_locked());
  // Another runner gets no answer kept from the one before.
  FakeRunner other;
  record(other, {{"3", "1001", "bob", "seat0", "active", "x11"}});
  EXPECT_EQ(pl::seat0_session_values({0, 2}, true), (std::vector<std::string>{"3", "bob"}));
  platform::set_active_username_source(nullptr);
}

}  // namespace

namespace {

// A query that keeps failing (no logind here) is asked again less and less often,
// and the log says so once; a query that succeeds keeps its one-second life.
TEST(SessionQueries, AQueryThatKeepsFailingBacksOffAndSaysSoOnce) {
  Clean clean;
  platform_test::LogCapture logs;
  FakeRunner r;
  r.outputs["loginctl show-session 2 -p State -p Type"] = "Type=x11\nState=active\n";
  const std::vector<std::string> failing{"show-session", "9", "--property=LockedHint"};
  const std::vector<std::string> working{"show-session", "2", "-p", "State", "-p", "Type"};
  // Real time: the answers' lives are what is tested. Asked every 50 ms for 7.5 s,
  // the working query runs about 8 times; the failing one at 0, 1, 3 and 7 s.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(7500)) {
    auto bad = pl::run_loginctl(failing);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->exit_ok);
    auto good = pl::run_loginctl(working);
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->exit_ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(r.count_calls("loginctl show-session 2"), 7u);
  EXPECT_LE(r.count_calls("loginctl show-session 9"), 4u);
  EXPECT_GE(r.count_calls("loginctl show-session 9"), 3u);
  EXPECT_EQ(logs.count_containing("loginctl show-session 9 --property=LockedHint keeps failing (status ",
                                  platform::LogLevel::Warn),
            1u);
  // A new runner keeps no failure of the old one.
  FakeRunner fresh;
  fresh.outputs["loginctl show-session 9 --property=LockedHint"] = "LockedHint=no\n";
  auto now_ok = pl::run_loginctl(failing);
  ASSERT_TRUE(now_ok);
  EXPECT_TRUE(now_ok->exit_ok);
}

}  // namespace
