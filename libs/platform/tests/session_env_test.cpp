#include "platform/session_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/users.h"
#include "proc_tree.h"

namespace pl = platform::linux;
using platform_test::ProcTree;
using namespace std::string_literals;

namespace {

const std::vector<std::string> kDisplayKeys{"DISPLAY", "XAUTHORITY"};

TEST(ListPids, OnlyNumericNames) {
  ProcTree t;
  t.add(12, "a", "");
  t.add(7, "b", "");
  std::filesystem::create_directories(t.root() + "/self");
  std::filesystem::create_directories(t.root() + "/+5x");
  auto pids = pl::list_pids();
  ASSERT_TRUE(pids.has_value());
  std::sort(pids->begin(), pids->end());
  EXPECT_EQ(*pids, (std::vector<uint32_t>{7, 12}));
  platform::set_proc_root(t.root() + "/missing");
  EXPECT_FALSE(pl::list_pids().has_value());
  platform::set_proc_root(t.root());
}

TEST(GetEnvsOfProcess, PicksTheHighestMatchingProcess) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::tuple<unsigned, std::string, std::string>> procs;
    std::string uid;
    std::string display;
    std::string xauth;
  } cases[] = {
      {"highest pid wins",
       "Xwayland",
       {{100, "/usr/bin/Xwayland\0:0"s, "DISPLAY=:0\0"s}, {200, "/usr/bin/Xwayland\0:1"s, "DISPLAY=:1\0"s}},
       ProcTree::uid_text(),
       ":1",
       ""},
      {"grep command lines are never used",
       "xdg-desktop-portal",
       {{100, "/usr/libexec/xdg-desktop-portal-gnome"s, "DISPLAY=:0\0"s},
        {300, "grep\0xdg-desktop-portal"s, "DISPLAY=:9\0"s}},
       ProcTree::uid_text(),
       ":0",
       ""},
      {"first non-empty value wins",
       "ibus-daemon",
       {{5, "ibus-daemon\0--xim"s, "DISPLAY=\0DISPLAY=:1\0XAUTHORITY=/a\0XAUTHORITY=/b"s}},
       ProcTree::uid_text(),
       ":1",
       "/a"},
      {"earlier value is kept",
       "ibus-daemon",
       {{5, "ibus-daemon"s, "DISPLAY=:0\0DISPLAY=:1\0"s}},
       ProcTree::uid_text(),
       ":0",
       ""},
      {"kded6 matches kded[0-9]+", "kded[0-9]+", {{5, "kded6"s, "DISPLAY=:2\0"s}}, ProcTree::uid_text(), ":2", ""},
      {"kded alone does not", "kded[0-9]+", {{5, "kded"s, "DISPLAY=:2\0"s}}, ProcTree::uid_text(), "", ""},
      {"empty uid", "x", {{5, "x"s, "DISPLAY=:2\0"s}}, "", "", ""},
      {"negative uid", "x", {{5, "x"s, "DISPLAY=:2\0"s}}, "-1", "", ""},
      {"other user's process", "x", {{5, "x"s, "DISPLAY=:2\0"s}}, std::to_string(::getuid() + 1), "", ""},
      {"invalid pattern", "x(", {{5, "x("s, "DISPLAY=:2\0"s}}, ProcTree::uid_text(), "", ""},
      {"only the chosen process is read",
       "gnome",
       {{10, "gnome-a"s, "DISPLAY=:3\0"s}, {20, "gnome-b"s, "HOME=/x\0"s}},
       ProcTree::uid_text(),
       "",
       ""},
  };
  for (const auto& c : cases) {
    ProcTree t;
    for (const auto& [pid, cmd, env] : c.procs) t.add(pid, cmd, env);
    auto m = pl::get_envs_of_process(kDisplayKeys, c.uid, c.pattern);
    EXPECT_EQ(m.size(), 2u) << c.name;
    EXPECT_EQ(m["DISPLAY"], c.display) << c.name;
    EXPECT_EQ(m["XAUTHORITY"], c.xauth) << c.name;
  }
}

TEST(GetEnvsOfProcess, ValueKeepsLaterEqualsSigns) {
  ProcTree t;
  t.add(5, "dbus-thing", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0NOEQUALS\0=\0"s);
  auto m = pl::get_envs_of_process({"DBUS_SESSION_BUS_ADDRESS"}, ProcTree::uid_text(), "dbus");
  EXPECT_EQ(m["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/run/user/1000/bus");
}

TEST(GetEnvsOfPortal, RanksByCountThenWeight) {
  ProcTree t;
  // Directory order is not sorted; the ranking must not depend on it except for ties.
  t.add(10, "/usr/libexec/xdg-desktop-portal", "DISPLAY=:0\0XAUTHORITY=/x\0"s);
  t.add(11, "/usr/libexec/xdg-desktop-portal-gtk", "WAYLAND_DISPLAY=wayland-0\0DBUS_SESSION_BUS_ADDRESS=unix:a\0"s);
  t.add(12, "/usr/libexec/xdg-desktop-portal-kde", "WAYLAND_DISPLAY=wayland-1\0"s);
  auto m = pl::get_envs_of_portal(ProcTree::uid_text());
  EXPECT_EQ(m["WAYLAND_DISPLAY"], "wayland-0");
  EXPECT_EQ(m["DBUS_SESSION_BUS_ADDRESS"], "unix:a");
  EXPECT_EQ(m["DISPLAY"], "");
  EXPECT_EQ(m.size(), 4u);

  t.add(13, "xdg-desktop-portal", "WAYLAND_DISPLAY=w\0DBUS_SESSION_BUS_ADDRESS=d\0DISPLAY=:5\0XAUTHORITY=/f\0"s);
  m = pl::get_envs_of_portal(ProcTree::uid_text());
  EXPECT_EQ(m["DISPLAY"], ":5");
  EXPECT_EQ(pl::get_envs_of_portal("x")["DISPLAY"], "");
}

TEST(IsXwaylandRunning, ReadsComm) {
  ProcTree t;
  t.add(3, "/usr/bin/gnome-shell", "", "gnome-shell");
  EXPECT_FALSE(pl::is_xwayland_running(false, 0));
  t.add(4, "/usr/bin/Xwayland\0:0"s, "", "Xwayland");
  EXPECT_TRUE(pl::is_xwayland_running(false, 0));
  EXPECT_TRUE(pl::is_xwayland_running(true, ::getuid()));
  EXPECT_FALSE(pl::is_xwayland_running(true, ::getuid() + 1));
}

TEST(XwaylandEnv, BestCandidateAndItsChecks) {
  ProcTree t;
  char xauth_tmpl[] = "/tmp/pt-xauth-XXXXXX";
  int fd = ::mkstemp(xauth_tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string xauth = xauth_tmpl;
  t.add(10, "/usr/libexec/xdg-desktop-portal", "WAYLAND_DISPLAY=wayland-0\0DBUS_SESSION_BUS_ADDRESS=unix:b\0"s);
  t.add(20, "/usr/bin/Xwayland\0:0"s, "DISPLAY=:0\0XAUTHORITY="s + xauth + "\0"s);
  t.add(30, "ibus-daemon", "DISPLAY=:7\0XAUTHORITY="s + xauth + "\0"s);
  int pauses = 0;
  pl::SessionEnv env;
  pl::get_xwayland_env(env, ProcTree::uid_text(), "PellamTarnovel", [&] { ++pauses; });
  EXPECT_EQ(env.display, ":0");
  EXPECT_EQ(env.xauth, xauth);
  EXPECT_EQ(env.wl_display, "");
  EXPECT_EQ(pauses, 0);

  // A display that is not ":N" and an X authority that is no file of the user are dropped.
  ProcTree bad;
  bad.add(20, "/usr/bin/Xwayland", "DISPLAY=:0; touch /tmp/x\0XAUTHORITY=/etc\0"s);
  bad.add(30, "pellamtarnovel  --tray", "DISPLAY=:3\0XAUTHORITY=/nonexistent\0"s);
  pl::get_xwayland_env(env, ProcTree::uid_text(), "PellamTarnovel", [&] { ++pauses; });
  EXPECT_EQ(env.display, ":3");
  EXPECT_EQ(env.xauth, "");
  EXPECT_EQ(pauses, 10);

  // An application name that breaks the pattern only spoils its own search.
  ProcTree none;
  pauses = 0;
  pl::get_xwayland_env(env, ProcTree::uid_text(), "Bad(", [&] { ++pauses; });
  EXPECT_EQ(env.display, "");
  EXPECT_EQ(pauses, 10);
  ::unlink(xauth.c_str());
}

TEST(WaylandEnv, StopsWhenDisplayAndBusAreKnown) {
  ProcTree t;
  t.add(10, "xdg-desktop-portal", "WAYLAND_DISPLAY=wayland-0\0DBUS_SESSION_BUS_ADDRESS=unix:b\0DISPLAY=:1\0"s);
  int pauses = 0;
  pl::SessionEnv env;
  pl::get_wayland_env(env, ProcTree::uid_text(), [&] { ++pauses; });
  EXPECT_EQ(env.wl_display, "wayland-0");
  EXPECT_EQ(env.display, ":1");
  EXPECT_EQ(pauses, 0);
  ProcTree empty;
  pl::get_wayland_env(env, ProcTree::uid_text(), [&] { ++pauses; });
  EXPECT_EQ(env.wl_display, "");
  EXPECT_EQ(pauses, 10);
}

TEST(SessionValueChecks, DisplayNames) {
  for (const char* ok : {":0", ":12", ":1.0", ":10.25"}) EXPECT_TRUE(pl::is_valid_display(ok)) << ok;
  for (const char* bad : {"", ":", "0", ":a", ":1.", ":1.0.0", "localhost:0", ":0 ", ":0;x", ":-1"}) {
    EXPECT_FALSE(pl::is_valid_display(bad)) << bad;
  }
}

TEST(ProcessEnvironment, LastEntryAndXServerAuth) {
  ProcTree t;
  t.add(40, "/usr/lib/xorg/Xorg\0vt2\0-auth\0/run/user/1000/gdm/Xauthority\0"s, "HOME=/a\0HOME=/b\0"s);
  t.add(41, "/usr/bin/grep\0Xorg"s, "");
  EXPECT_EQ(pl::process_environment_value(40, "HOME"), "/b");
  EXPECT_EQ(pl::process_environment_value(40, "HOM"), "");
  auto auth = pl::x_server_auth(::getuid());
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->pid, 40u);
  EXPECT_EQ(auth->path, "/run/user/1000/gdm/Xauthority");
  EXPECT_FALSE(pl::x_server_auth(::getuid() + 1).has_value());
}

// Real children with known environments, found through the real /proc.
TEST(RealProc, FindsChildrenByCommandLineAndEnvironment) {
  char marker[] = "/tmp/pt-envscan-XXXXXX";
  ASSERT_NE(::mkdtemp(marker), nullptr);
  const std::string tag = std::filesystem::path(marker).filename().string();
  auto start_sh = [&](const std::vector<std::string>& env) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      const std::string arg = tag + "-xdg-desktop-portal";
      char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("read x"),
                      const_cast<char*>(arg.c_str()), nullptr};
      int fds[2];
      if (::pipe(fds) == 0) ::dup2(fds[0], 0);
      ::execve("/bin/sh", argv, envp.data());
      ::_exit(127);
    }
    return pid;
  };
  pid_t a = start_sh({"DISPLAY=:4", "XAUTHORITY=/nonexistent"});
  pid_t b = start_sh({"WAYLAND_DISPLAY=wayland-9", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/x"});
  // Wait until both have become the shell (their command line shows the tag).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ready = [&](pid_t p) {
    auto args = platform::process_arguments(p);
    return args.size() >= 4 && args[3].starts_with(tag);
  };
  while (!(ready(a) && ready(b)) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(ready(a) && ready(b));

  auto m = pl::get_envs_of_process({"DISPLAY", "WAYLAND_DISPLAY"}, ProcTree::uid_text(), tag + "-xdg");
  // The higher pid of the two supplies the values.
  if (b > a) {
    EXPECT_EQ(m["WAYLAND_DISPLAY"], "wayland-9");
  } else {
    EXPECT_EQ(m["DISPLAY"], ":4");
  }

  for (pid_t p : {a, b}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(marker);
}

}  // namespace

namespace {

// A process of a second user, started through setpriv, is found only for that user.
TEST(RealProc, SecondUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user and start a process as it";
  const std::string user = "pt-envscan-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("/usr/sbin/useradd --system --no-create-home --shell /usr/sbin/nologin " + user).c_str()), 0);
  auto entry = platform::user_by_name(user);
  ASSERT_TRUE(entry.has_value());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string tag = user + "-goa-daemon";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    const std::string uid = std::to_string(entry->uid), gid = std::to_string(entry->gid);
    char* argv[] = {const_cast<char*>("/usr/bin/setpriv"),
                    const_cast<char*>("--reuid"),
                    const_cast<char*>(uid.c_str()),
                    const_cast<char*>("--regid"),
                    const_cast<char*>(gid.c_str()),
                    const_cast<char*>("--clear-groups"),
                    const_cast<char*>("/bin/sh"),
                    const_cast<char*>("-c"),
                    const_cast<char*>("read x"),
                    const_cast<char*>(tag.c_str()),
                    nullptr};
    char* envp[] = {const_cast<char*>("DISPLAY=:6"), nullptr};
    ::execve("/usr/bin/setpriv", argv, envp);
    ::_exit(127);
  }
  ::close(fds[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ready = [&] {
    auto args = platform::process_arguments(pid);
    return args.size() >= 4 && args[0] == "/bin/sh" && args[3] == tag;
  };
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ready());
  EXPECT_EQ(pl::get_envs_of_process({"DISPLAY"}, std::to_string(entry->uid), tag)["DISPLAY"], ":6");
  EXPECT_EQ(pl::get_envs_of_process({"DISPLAY"}, "0", tag)["DISPLAY"], "");
  ::close(fds[1]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::system(("/usr/sbin/userdel " + user).c_str()), 0) << "the test's user stays";
}

}  // namespace
