#include "platform/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_capture.h"
#include "platform/users.h"
#include "proc_tree.h"
#include "scoped_env.h"

namespace pl = platform::linux;
using namespace std::chrono_literals;
using platform_test::FakeRunner;
using test::ScopedEnv;

namespace {

// A temporary directory that other users may pass through.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pt-service-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0711);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // A subdirectory (or file) owned by `uid`.
  std::string owned_dir(const std::string& name, uid_t uid) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directory(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    return p;
  }
  std::string owned_file(const std::string& name, uid_t uid) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << "cookie";
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    return p;
  }

 private:
  std::string path_;
};

bool is_root() { return ::geteuid() == 0; }

// Waits for `dir/name` to appear (the stub renames it into place), without polling on a timer.
bool wait_for_file(const std::string& dir, const std::string& name, std::chrono::seconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CREATE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!(found = std::filesystem::exists(dir + "/" + name))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

struct StubRecord {
  pid_t pid = 0;
  uid_t uid = 0, euid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

StubRecord read_record(const std::string& path) {
  StubRecord r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = line.substr(0, line.find(' '));
    const std::string rest = line.substr(line.find(' ') + 1);
    if (key == "pid") r.pid = std::stoi(rest);
    if (key == "uid") r.uid = static_cast<uid_t>(std::stoul(rest));
    if (key == "euid") r.euid = static_cast<uid_t>(std::stoul(rest));
    if (key == "arg") r.args.push_back(rest);
    if (key == "env") r.env[rest.substr(0, rest.find('='))] = rest.substr(rest.find('=') + 1);
  }
  return r;
}

std::string value_of(const pl::EnvList& env, const std::string& name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Values read from the session user's processes reach the server only when they
// pass their checks.
TEST(SessionEnvironment, PassesOnlyValidDisplayValues) {
  if (!is_root()) GTEST_SKIP() << "needs root: the X authority files belong to another user";
  TempDir tmp;
  const uid_t user = 1;
  const std::string own = tmp.owned_file("own.xauth", user);
  const std::string other = tmp.owned_file("other.xauth", 0);
  const std::string dir = tmp.owned_dir("dir.xauth", user);
  const std::string link = tmp.path() + "/link.xauth";
  std::filesystem::create_symlink(other, link);
  struct Case {
    const char* what;
    std::string display, xauth;
    std::string want_display, want_xauth;
  } cases[] = {
      {"plain display and own file", ":0", own, ":0", own},
      {"display with screen", ":10.0", own, ":10.0", own},
      {"host part", "otherhost:0", own, "<absent>", own},
      {"shell text", ":0;touch /tmp/x", own, "<absent>", own},
      {"trailing dot", ":1.", own, "<absent>", own},
      {"file of another user", ":0", other, ":0", "<absent>"},
      {"link to another user's file", ":0", link, ":0", "<absent>"},
      {"directory", ":0", dir, ":0", "<absent>"},
      {"relative path", ":0", "own.xauth", ":0", "<absent>"},
      {"missing file", ":0", tmp.path() + "/none", ":0", "<absent>"},
      {"nothing found", "", "", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    pl::Desktop d;
    d.uid = std::to_string(user);
    d.display = c.display;
    d.xauth = c.xauth;
    auto env = pl::session_environment(d, "xterm");
    EXPECT_EQ(value_of(env, "DISPLAY"), c.want_display) << c.what;
    EXPECT_EQ(value_of(env, "XAUTHORITY"), c.want_xauth) << c.what;
  }
}

TEST(SessionEnvironment, OrderAndTheServicesOwnAudioSettings) {
  ScopedEnv pulse("PULSE_LATENCY_MSEC", "");
  ScopedEnv pipewire("PIPEWIRE_LATENCY", "512/48000");
  ScopedEnv forced("TARNOVEL_FORCED_DISPLAY_SERVER", std::nullopt);
  pl::Desktop d;
  d.uid = "1000";
  d.home = "/home/alice";
  d.dbus = "unix:path=/run/user/1000/bus";
  d.wl_display = "wayland-0";
  auto env = pl::session_environment(d, "xterm-kitty");
  const pl::EnvList want{{"WAYLAND_DISPLAY", "wayland-0"},
                         {"HOME", "/home/alice"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                         {"PIPEWIRE_LATENCY", "512/48000"},
                         {"TERM", "xterm-kitty"}};
  EXPECT_EQ(env, want);
  ScopedEnv pulse30("PULSE_LATENCY_MSEC", "30");
  EXPECT_EQ(value_of(pl::session_environment(d, "xterm"), "PULSE_LATENCY_MSEC"), "30");
}

TEST(ChooseTerm, UserShellsThenCacheThenFallBacks) {
  pl::forget_chosen_term();  // another test in this process may have chosen one
  ScopedEnv term("TERM", "xterm");
  ScopedEnv tmux("TMUX", std::nullopt);
  ScopedEnv sty("STY", std::nullopt);
  const std::string me = platform_test::ProcTree::uid_text();
  {
    platform_test::ProcTree proc;
    platform_test::LogCapture logs;
    proc.add(10, std::string("/bin/bash\0-l", 12), std::string("A=1\0TERM=dumb\0", 14));
    proc.add(11, std::string("/usr/bin/zsh\0", 13), std::string("TERM=xterm-kitty\0", 17));
    proc.add(12, std::string("bashful\0", 8), std::string("TERM=vt100\0", 11));
    proc.add(13, std::string("-bash\0", 6), std::string("TERM=vt220\0", 11));
    EXPECT_EQ(pl::choose_term(me), "xterm-kitty");
    EXPECT_EQ(logs.count("TERM_XTERM_256COLOR not found, using fallback TERM: xterm-kitty"), 1u);
  }
  {
    platform_test::ProcTree proc;
    ScopedEnv in_tmux("TMUX", "/tmp/tmux-0/default,1,0");
    EXPECT_EQ(pl::choose_term(me), "screen-256color");
    EXPECT_EQ(pl::choose_term(""), "screen-256color");
  }
  {
    platform_test::ProcTree proc;
    proc.add(20, std::string("fish\0", 5), std::string("TERM=xterm-256color\0", 20));
    EXPECT_EQ(pl::choose_term(me), "xterm-256color");
  }
  // Cached from now on, for any user and without a look at /proc.
  platform_test::ProcTree empty;
  ScopedEnv in_tmux("TMUX", "/tmp/tmux-0/default,1,0");
  EXPECT_EQ(pl::choose_term("4242"), "xterm-256color");
  pl::forget_chosen_term();
}

TEST(TerminfoMaxColors, ReadsTheNumberFromCompiledEntries) {
  // Legacy format: magic 0432, names 2 bytes, 1 boolean (padding follows), 14 numbers.
  std::string legacy = {'\x1a', '\x01', 2, 0, 1, 0, 14, 0, 0, 0, 0, 0, 'x', '\0', 1, '\0'};
  for (int i = 0; i < 13; ++i) legacy += std::string("\xff\xff", 2);
  legacy += std::string("\x00\x01", 2);  // 256
  EXPECT_EQ(pl::terminfo_max_colors(legacy), 256);
  EXPECT_EQ(pl::terminfo_max_colors(legacy.substr(0, legacy.size() - 1)), std::nullopt);
  EXPECT_EQ(pl::terminfo_max_colors("not terminfo"), std::nullopt);
  if (const auto& db = pl::XTERM_256COLOR_DATABASE()) {
    EXPECT_EQ(pl::terminfo_max_colors(*db), 256);
  }
}

// loginctl through the runner seam; the searches over processes see an empty /proc.
TEST(DesktopRefresh, FollowsTheActiveSession) {
  auto daemon = platform::user_by_name("daemon");
  if (!daemon) GTEST_SKIP() << "no user 'daemon' in the user database";
  ScopedEnv flatpak("FLATPAK_ID", std::nullopt);
  const std::string uid = std::to_string(daemon->uid);
  auto no_pause = [] {};

  {  // An unchanged X11 session costs one loginctl call and changes nothing.
    FakeRunner r;
    r.outputs["loginctl show-session 2"] = "Id=2\nState=active\nSeat=seat0\n";
    pl::Desktop d{"2", "daemon", uid, "x11", ":0", "/x", "/home", "", ""};
    const pl::Desktop before = d;
    d.refresh("PellamTarnovel", no_pause);
    EXPECT_EQ(d, before);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"loginctl show-session 2"}));
  }
  {  // No active session empties every field.
    FakeRunner r;
    r.outputs["loginctl"] = "0 sessions listed.\n";
    pl::Desktop d{"2", "daemon", uid, "wayland", ":0", "/x", "/home", "unix:path=/bus", "wayland-0"};
    d.refresh("PellamTarnovel", no_pause);
    EXPECT_EQ(d, pl::Desktop{});
  }
  {  // A greeter on Wayland: no X values, home kept.
    FakeRunner r;
    r.outputs["loginctl"] = "SESSION UID USER SEAT TTY\n c1 120 gdm seat0 tty1\n\n1 sessions listed.\n";
    r.outputs["loginctl show-session -p State -p Type c1"] = "Type=wayland\nState=active\n";
    r.outputs["loginctl show-session -p Type c1"] = "Type=wayland\n";
    pl::Desktop d{"", "", "", "", ":0", "/x", "/kept", "", ""};
    d.refresh("PellamTarnovel", no_pause);
    EXPECT_EQ(d.sid, "c1");
    EXPECT_EQ(d.username, "gdm");
    EXPECT_EQ(d.protocol, "wayland");
    EXPECT_EQ(d.display, "");
    EXPECT_EQ(d.xauth, "");
    EXPECT_EQ(d.home, "/kept");
  }

  struct Case {
    const char* what;
    std::string loginctl_display, w_output, want;
  } cases[] = {
      {"loginctl with a host name", "Display=localhost:10.0\n", "", ":10.0"},
      {"empty loginctl value, then w", "Display=\n", "USER TTY FROM\ndaemon tty2 :3 10:00\n", ":3"},
      {"loginctl value that is not a display", "Display=:0 && reboot\n", "daemon tty2 :4\n", ":4"},
  };
  for (const auto& c : cases) {
    platform_test::ProcTree proc;
    FakeRunner r;
    r.outputs["loginctl"] = "SESSION UID USER SEAT TTY\n 7 " + uid + " daemon seat0 tty2\n\n1 sessions listed.\n";
    r.outputs["loginctl show-session -p State -p Type 7"] = "Type=x11\nState=active\n";
    r.outputs["loginctl show-session -p Type 7"] = "Type=x11\n";
    r.outputs["loginctl show-session -p Display 7"] = c.loginctl_display;
    if (!c.w_output.empty()) r.outputs["w daemon"] = c.w_output;
    pl::Desktop d;
    d.refresh("PellamTarnovel", no_pause);
    EXPECT_EQ(d.sid, "7") << c.what;
    EXPECT_EQ(d.uid, uid) << c.what;
    EXPECT_EQ(d.home, daemon->home) << c.what;
    EXPECT_EQ(d.display, c.want) << c.what;
    EXPECT_EQ(d.xauth, daemon->home + "/.Xauthority") << c.what;
  }
}

// "stop-service" is honoured only for the exact "Y", and the unit name is an argument, not shell text.
TEST(StartOsService, StopServiceRunsSystemctlOnlyForY) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"Y", {"systemctl disable pellamtarnovel", "systemctl stop pellamtarnovel"}},
      {"y", {}},
      {"Yes", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    std::atomic<bool> running{false};
    int kills = 0;
    pl::ServiceHooks h;
    h.get_option = [&](const std::string& key) { return key == "stop-service" ? std::string(c.value) : ""; };
    h.kill_server_processes = [&] { ++kills; };
    h.running = &running;
    pl::start_os_service(h);
    std::vector<std::string> systemctl;
    for (const auto& call : r.calls) {
      if (call.starts_with("systemctl ")) systemctl.push_back(call);
    }
    EXPECT_EQ(systemctl, c.want) << c.value;
    EXPECT_EQ(kills, 1) << "servers left over from an earlier run are killed at start";
  }
}

// The periodic restart never cuts sessions the server carries; a failed count does not block it.
TEST(ShouldStartServer, PeriodicRestartWaitsForOpenSessions) {
  struct Case {
    const char* what;
    int elapsed_s;
    bool cm0, cm_now;
    wyq_common::Result<uint64_t> open;
    bool restart;
  } cases[] = {
      {"hour passed, a session open", 3601, false, false, 1u, false},
      {"hour passed, none open", 3601, false, false, 0u, true},
      {"hour passed, count failed", 3601, false, false, wyq_common::make_error("no server"), true},
      {"not an hour yet", 3599, false, false, 0u, false},
      {"minute after a cm window closed", 61, true, false, 0u, true},
      {"minute, cm window still open", 61, true, true, 0u, false},
      {"cm window open, past the hour", 4000, false, true, 0u, false},
  };
  for (const auto& c : cases) {
    platform_test::LogCapture logs;
    const auto t0 = pl::Clock::now();
    pl::ServiceState state;
    state.desktop.uid = "1000";
    state.uid = "1000";
    state.cm0 = c.cm0;
    state.last_restart = t0;
    pl::ServiceHooks h;
    h.now = [&] { return t0 + std::chrono::seconds(c.elapsed_s); };
    h.cm_running = [&] { return c.cm_now; };
    h.open_session_count = [&] { return c.open; };
    auto spawned = pl::spawn_child({"/bin/sleep", "1000"}, {});
    ASSERT_TRUE(spawned);
    std::optional<pl::ChildProcess> child = std::move(*spawned);
    const bool start = pl::should_start_server(true, false, state, child, h);
    EXPECT_EQ(logs.count("restart server"), c.restart ? 1u : 0u) << c.what;
    if (c.restart) {
      EXPECT_EQ(state.last_restart, t0 + std::chrono::seconds(c.elapsed_s)) << c.what;
      if (child) {  // killed, maybe not yet ended within the short pause
        ASSERT_TRUE(child->wait());
        EXPECT_TRUE(WIFSIGNALED(child->status())) << c.what;
      } else {
        EXPECT_TRUE(start) << c.what;
      }
    } else {
      EXPECT_FALSE(start) << c.what;
      ASSERT_TRUE(child) << c.what;
      auto ended = child->try_wait();
      ASSERT_TRUE(ended);
      EXPECT_FALSE(*ended) << c.what << ": the running server was left alone";
      ASSERT_TRUE(child->kill());
      ASSERT_TRUE(child->wait());
    }
  }
}

TEST(ShouldStartServer, AnEndedServerIsReplacedWithoutRestart) {
  platform_test::LogCapture logs;
  pl::ServiceState state;
  state.desktop.uid = state.uid = "1000";
  state.last_restart = pl::Clock::now();
  pl::ServiceHooks h;
  h.cm_running = [] { return false; };
  auto spawned = pl::spawn_child({"/bin/true"}, {});
  ASSERT_TRUE(spawned);
  std::optional<pl::ChildProcess> child = std::move(*spawned);
  ASSERT_TRUE(child->wait_for(10s));
  EXPECT_TRUE(pl::should_start_server(true, false, state, child, h));
  EXPECT_FALSE(child);
  EXPECT_EQ(logs.count("restart server"), 0u);
}

// The session's user changes from one uid to another: the old server is killed,
// the service pauses 300 ms after the force-stop and starts the new server as the
// new user with the allow-listed environment only.
TEST(StartOsService, UidChangeReplacesTheServerAsTheNewUser) {
  if (!is_root()) GTEST_SKIP() << "needs root to start programs as other users";
  auto first_user = platform::user_by_name("daemon");
  auto second_user = platform::user_by_name("nobody");
  if (!first_user || !second_user) GTEST_SKIP() << "needs the users 'daemon' and 'nobody'";
  ScopedEnv leak("PT_ROOT_ONLY_SECRET", "s3cret");
  ScopedEnv pulse("PULSE_LATENCY_MSEC", "30");
  TempDir tmp;
  const std::string home_a = tmp.owned_dir("a", first_user->uid);
  const std::string home_b = tmp.owned_dir("b", second_user->uid);
  const std::string xauth_b = tmp.owned_file("b/.Xauthority", second_user->uid);

  pl::Desktop a{"3", "daemon", std::to_string(first_user->uid), "x11", ":5", "", home_a, "", ""};
  pl::Desktop b{"4",     "nobody", std::to_string(second_user->uid), "x11", ":7",
                xauth_b, home_b,   "unix:path=/run/user/65534/bus",  ""};

  std::atomic<bool> running{true};
  std::vector<std::string> events;
  int pass = 0;
  bool failed = false;
  pl::ServiceHooks h;
  h.running = &running;
  h.kill_wait = 20s;
  h.server_exe = [] { return std::optional<std::string>(PT_SERVER_STUB); };
  h.cm_running = [] { return false; };
  h.kill_server_processes = [&] { events.push_back("force-stop"); };
  h.sleep = [&](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); };
  h.launch = [&](const pl::Desktop* d, const pl::EnvList& root_display) {
    events.push_back("launch " + (d ? d->username : std::string("root")));
    return pl::launch_session_server(d, root_display, h);
  };
  h.refresh = [&](pl::Desktop& d) {
    ++pass;
    if (pass == 1) {
      d = a;
    } else if (pass == 2) {
      failed = failed || !wait_for_file(home_a, "server.record", 30s);
      events.push_back("user changes");
      d = b;
    } else {
      failed = failed || !wait_for_file(home_b, "server.record", 30s);
      running = false;
    }
    if (failed) running = false;
  };
  pl::start_os_service(h);
  ASSERT_FALSE(failed) << "a server stub did not report";

  const auto first = read_record(home_a + "/server.record");
  const auto second = read_record(home_b + "/server.record");
  EXPECT_EQ(first.uid, first_user->uid);
  EXPECT_EQ(second.uid, second_user->uid);
  EXPECT_EQ(second.euid, second_user->uid);
  EXPECT_EQ(second.args, (std::vector<std::string>{PT_SERVER_STUB, "--server"}));
  // The old server is gone (collected by the service), not left running beside the new one.
  EXPECT_NE(::kill(first.pid, 0), 0);

  const std::vector<std::string> after(std::find(events.begin(), events.end(), "user changes"), events.end());
  const std::vector<std::string> want{"user changes", "force-stop", "sleep 300", "launch nobody"};
  ASSERT_GE(after.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4), want);

  const std::set<std::string> allowed{"DISPLAY",
                                      "XAUTHORITY",
                                      "XDG_RUNTIME_DIR",
                                      "WAYLAND_DISPLAY",
                                      "DBUS_SESSION_BUS_ADDRESS",
                                      "HOME",
                                      "USER",
                                      "LOGNAME",
                                      "PATH",
                                      "TERM",
                                      "PULSE_LATENCY_MSEC",
                                      "PIPEWIRE_LATENCY",
                                      "TARNOVEL_FORCED_DISPLAY_SERVER",
                                      "TARNOVEL_HEADLESS_CM"};
  for (const auto& [name, value] : second.env) {
    EXPECT_TRUE(allowed.contains(name) || name == "LANG" || name.starts_with("LC_")) << name << "=" << value;
  }
  EXPECT_EQ(second.env.at("DISPLAY"), ":7");
  EXPECT_EQ(second.env.at("XAUTHORITY"), xauth_b);
  EXPECT_EQ(second.env.at("HOME"), home_b);
  EXPECT_EQ(second.env.at("USER"), "nobody");
  EXPECT_EQ(second.env.at("XDG_RUNTIME_DIR"), "/run/user/" + std::to_string(second_user->uid));
  EXPECT_EQ(second.env.at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/65534/bus");
  EXPECT_EQ(second.env.at("PULSE_LATENCY_MSEC"), "30");
  EXPECT_TRUE(second.env.contains("TERM"));
  EXPECT_FALSE(first.env.contains("XAUTHORITY")) << "no X authority was found for the first session";
}

}  // namespace

namespace {

// Which server a session gets, and when a running one is replaced; the launch is
// watched, the servers are plain child processes.
TEST(ServicePass, ChoosesTheBranchBySessionUserAndDisplay) {
  struct Step {
    pl::Desktop desktop;
    std::vector<std::string> want;  // events of the pass
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"root session: a root-run server",
       {{{"1", "root", "0", "x11", ":0", "", "/root", "", ""},
         {"force-stop", "sleep 300", "launch root", "sleep 300"}}}},
      {"greeter on Wayland runs as root, on X11 as itself",
       {{{"c1", "gdm", "120", "wayland", "", "", "", "", ""}, {"force-stop", "sleep 300", "launch root", "sleep 300"}},
        {{"c2", "gdm", "120", "x11", ":0", "", "", "", ""}, {"force-stop", "sleep 300", "launch gdm", "sleep 300"}}}},
      {"no session: servers killed every pass",
       {{{}, {"force-stop", "sleep 300", "sleep 500"}}, {{}, {"force-stop", "sleep 300", "sleep 500"}}}},
      {"display change of the same user restarts; a stable session does not",
       {{{"5", "alice", "1000", "x11", ":0", "", "", "", ""}, {"force-stop", "sleep 300", "launch alice", "sleep 300"}},
        {{"5", "alice", "1000", "x11", ":0", "", "", "", ""}, {"sleep 500"}},
        {{"5", "alice", "1000", "x11", ":1", "", "", "", ""},
         {"force-stop", "sleep 300", "launch alice", "sleep 500"}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    pl::ServiceHooks h;
    h.kill_wait = 20s;
    h.cm_running = [] { return false; };
    h.kill_server_processes = [&] { events.push_back("force-stop"); };
    h.sleep = [&](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); };
    h.launch = [&](const pl::Desktop* d, const pl::EnvList&) {
      events.push_back("launch " + (d ? d->username : std::string("root")));
      return pl::spawn_child({"/bin/sleep", "1000"}, {});
    };
    pl::ServiceState state;
    state.last_restart = pl::Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const pl::Desktop next = c.steps[i].desktop;
      h.refresh = [&](pl::Desktop& d) { d = next; };
      events.clear();
      pl::service_pass(state, h);
      EXPECT_EQ(events, c.steps[i].want) << c.what << ", pass " << i + 1;
      const bool root_branch = next.username == "root" || (next.username == "gdm" && next.protocol == "wayland");
      EXPECT_EQ(state.server.has_value(), root_branch) << c.what;
      EXPECT_EQ(state.user_server.has_value(), !root_branch && !next.username.empty()) << c.what;
    }
    pl::stop_server(state.server);
    pl::stop_server(state.user_server);
  }
}

}  // namespace
