// A remote terminal of the built `--server`, driven by the independent test peer:
// a shell on a real pty answers, resizes, starts clean, delivers bulk output whole,
// keeps its history for a reconnection, reports its exit code, and never goes to
// another owner that names its id.
//
// The server runs in its own box (HOME and /tmp), so this test needs root.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "desktop_user.h"
#include "held_port.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "temp_home.h"
#include "test_peer.h"
#include "wyq_common/base64.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Shell-Pass-9qv";
constexpr const char* kServiceId = "ts_e2e_terminal";
constexpr const char* kDeskHome = "/tmp/desk-home";

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
  return out;
}

Json action(Json member) { return {{"terminal_action", std::move(member)}}; }
Json open_terminal(int id, int rows, int cols) {
  return action({{"open", {{"terminal_id", id}, {"rows", rows}, {"cols", cols}}}});
}
Json type_text(int id, const std::string& text) {
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  return action({{"data", {{"terminal_id", id}, {"data", wyq_common::base64_encode(bytes)}}}});
}

class TerminalProcess : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp in a mount namespace";
    if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
    api_ = std::make_unique<test::ApiServer>(home());
    for (const char* path : {"/api/audit/conn", "/api/audit/alarm", "/api/audit/file"}) api_->answer(path, 200, "");
    // A root server runs terminals as the desktop user (never as root): the box
    // gets an ordinary one.
    if (desktop_user_) {
      desk_ = std::make_unique<test::DesktopUser>(kDeskHome);
      if (!desk_->ok()) GTEST_SKIP() << "cannot add a desktop user";
      box_.set_desktop_user(desk_->uid());
      const auto home = box_.priv() / "desk-home";
      std::filesystem::create_directories(home);
      ASSERT_EQ(::chown(home.c_str(), desk_->uid(), desk_->uid()), 0);
    }
    box_.seed_device("123456789");
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"api-server", api_->base()},
                      {"enable-terminal", "Y"},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    if (!env_.empty()) box_.set_env(env_);
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }

  // Logged in as a terminal connection of `my_id` asking for `service_id`, with
  // `os_login` when given; refused with `refusal` when that is given.
  void terminal_login(const std::string& name, const std::string& my_id, const std::string& service_id,
                      Json os_login = nullptr, const std::string& refusal = "") {
    const Json c = peer_.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}}, name);
    ASSERT_EQ(c["ev"], "connected") << c.dump();
    peer_.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
    ASSERT_EQ(peer_.handshake(1, "sealed", name).value("secured", false), true) << box_.log_text();
    ASSERT_EQ(peer_.expect("hash", 5, name)["ev"], "msg") << box_.log_text();
    Json login = {{"password", kPassword},
                  {"my_id", my_id},
                  {"kind", "terminal"},
                  {"fields", {{"service_id", service_id}}},
                  {"option", {{"terminal_persistent", "Yes"}}}};
    if (!os_login.is_null()) login["os_login"] = os_login;
    peer_.login(login, name);
    if (!refusal.empty()) {
      ASSERT_TRUE(peer_.expect_error(refusal, name, 15)) << box_.log_text();
      return;
    }
    ASSERT_TRUE(peer_.expect_peer_info(name, 15)) << box_.log_text();
  }

  Json send(const std::string& name, const Json& msg) { return peer_.send(msg, name); }
  Json read(const std::string& name, Json how, double timeout_s = 20) {
    how["cmd"] = "term_read";
    how["peer"] = name;
    how["timeout"] = timeout_s;
    return peer_.call(how);
  }
  static Json response_of(const Json& read, const std::string& member) {
    for (const auto& r : read.value("responses", Json::array())) {
      if (r.value("member", "") == member) return r;
    }
    return Json::object();
  }

  std::vector<std::string> env_;  // for the server, set before SetUp
  bool desktop_user_ = true;      // false: root is the desktop's user
  std::unique_ptr<test::DesktopUser> desk_;
  std::unique_ptr<test::ApiServer> api_;
  test::RendezvousTestServer rv_;
  test::ServerBox box_;
  test::HeldTcpPort port_;
  TestPeer peer_;
};

TEST_F(TerminalProcess, AShellAnswersKeepsItsOutputWholeAndStaysWithItsOwner) {
  ASSERT_NO_FATAL_FAILURE(terminal_login("a", "tester-id", kServiceId));
  ASSERT_EQ(send("a", open_terminal(1, 24, 80))["ev"], "sent");
  Json got = read("a", {{"id", 1}, {"response", "opened"}});
  const Json opened = response_of(got, "opened");
  ASSERT_EQ(opened.value("message", ""), "Terminal opened") << got.dump() << box_.log_text();
  EXPECT_TRUE(opened.value("success", false));
  const int64_t pid = opened.value("pid", 0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(opened.value("service_id", ""), kServiceId);

  send("a", type_text(1, "echo $((6*7))\n"));
  got = read("a", {{"id", 1}, {"until", "42\r\n"}});
  EXPECT_EQ(got["ev"], "term") << got.dump();

  send("a", action({{"resize", {{"terminal_id", 1}, {"rows", 30}, {"cols", 100}}}}));
  send("a", type_text(1, "stty size\n"));
  got = read("a", {{"id", 1}, {"until", "30 100\r\n"}});
  EXPECT_EQ(got["ev"], "term") << got.dump();

  // The shell inherited no descriptor of the server: ls sees only its own.
  send("a", type_text(1, "echo \"F\"\"D:$(ls /proc/self/fd | tr '\\n' ' ')|\"\n"));
  got = read("a", {{"id", 1}, {"until", "|\r\n"}});
  EXPECT_NE(got.value("tail", "").find("FD:0 1 2 3 |"), std::string::npos) << got.dump();

  // Bulk output arrives whole while a viewer is attached; the octal escapes keep
  // the markers out of the echoed command line.
  send("a", type_text(1,
                      "stty -echo -onlcr; printf '\\123TART\\n'; seq 1 3000000; printf '\\105ND\\n'; stty echo "
                      "onlcr\n"));
  got = read("a", {{"id", 1}, {"between", {"START\n", "END\n"}}}, 180);
  ASSERT_EQ(got["ev"], "term") << got.value("count", 0);
  EXPECT_EQ(std::to_string(got.value("between_len", 0)), shell_output("seq 1 3000000 | wc -c"));
  EXPECT_EQ(got.value("between_sha256", ""), shell_output("seq 1 3000000 | sha256sum | cut -d' ' -f1"));

  // Back after a disconnect: the same shell with its recent history.
  send("a", type_text(1, "echo before-$((10+1))\n"));
  got = read("a", {{"id", 1}, {"until", "before-11\r\n"}});
  ASSERT_EQ(got["ev"], "term") << got.dump();
  peer_.close("a");
  ASSERT_NO_FATAL_FAILURE(terminal_login("a2", "tester-id", kServiceId));
  send("a2", open_terminal(1, 24, 80));
  got = read("a2", {{"id", 1}, {"until", "before-11"}});
  const Json again = response_of(got, "opened");
  EXPECT_EQ(again.value("message", ""), "Reconnected to existing terminal with pending output") << got.dump();
  EXPECT_TRUE(again.value("replay_terminal_output", false));
  EXPECT_EQ(again.value("pid", 0), pid);
  ASSERT_FALSE(got["sizes"].empty()) << got.dump();
  EXPECT_LE(got["sizes"][0].get<int64_t>(), 8192);

  // Another owner naming the same id gets a shell of its own.
  ASSERT_NO_FATAL_FAILURE(terminal_login("b", "other-id", kServiceId));
  send("b", open_terminal(1, 24, 80));
  got = read("b", {{"id", 1}, {"response", "opened"}});
  const Json other = response_of(got, "opened");
  EXPECT_EQ(other.value("message", ""), "Terminal opened") << got.dump();
  EXPECT_NE(other.value("service_id", ""), kServiceId);
  EXPECT_NE(other.value("pid", 0), pid);
  EXPECT_EQ(got.value("tail", "").find("before-11"), std::string::npos);

  send("a2", type_text(1, "exit 3\n"));
  got = read("a2", {{"id", 1}, {"closed", true}});
  const Json closed = response_of(got, "closed");
  EXPECT_EQ(closed.value("exit_code", 0), 3) << got.dump();

  // What was typed and shown stays out of the log.
  const std::string log = box_.log_text();
  for (const char* secret : {"6*7", "seq 1 3000000", "before-", kPassword}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A root server's terminal runs as the desktop user, or as the OS account the
// login names once the system has checked its password; a wrong OS login gets no
// shell at all, root's included.
TEST_F(TerminalProcess, ARootServersShellsRunAsAVerifiedUserNeverAsRootForTheDevicePassword) {
  ASSERT_NO_FATAL_FAILURE(terminal_login("desk", "tester-id", "ts_desk"));
  ASSERT_EQ(send("desk", open_terminal(1, 24, 80))["ev"], "sent");
  Json got = read("desk", {{"id", 1}, {"response", "opened"}});
  ASSERT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << got.dump() << box_.log_text();
  send("desk", type_text(1, "echo \"U\"\"ID=$(id -u):$HOME\"\n"));
  got = read("desk", {{"id", 1}, {"until", std::string(kDeskHome) + "\r\n"}});
  EXPECT_NE(got.value("tail", "").find("UID=" + std::to_string(desk_->uid()) + ":" + kDeskHome), std::string::npos)
      << got.dump();

  for (const char* user : {"root", "no-such-user-pt"}) {
    SCOPED_TRACE(user);
    ASSERT_NO_FATAL_FAILURE(terminal_login(std::string("wrong-") + user, "tester-id", "ts_wrong",
                                           {{"username", user}, {"password", "not-the-password"}},
                                           "Wrong OS user name or password"));
  }
  EXPECT_TRUE(box_.wait_log("Terminal OS login of root refused")) << box_.log_text();

  // The account's own password: the shell runs as that account.
  {
    FILE* chpasswd = ::popen("/usr/sbin/chpasswd", "w");
    ASSERT_NE(chpasswd, nullptr);
    std::fprintf(chpasswd, "%s:Desk-OS-pass-7\n", desk_->name().c_str());
    ASSERT_EQ(::pclose(chpasswd), 0) << "chpasswd failed";
  }
  ASSERT_NO_FATAL_FAILURE(
      terminal_login("named", "named-id", "ts_named", {{"username", desk_->name()}, {"password", "Desk-OS-pass-7"}}));
  ASSERT_EQ(send("named", open_terminal(1, 24, 80))["ev"], "sent");
  got = read("named", {{"id", 1}, {"response", "opened"}});
  ASSERT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << got.dump();
  send("named", type_text(1, "echo \"U\"\"ID=$(id -u)|\"\n"));
  got = read("named", {{"id", 1}, {"until", "|\r\n"}});
  EXPECT_NE(got.value("tail", "").find("UID=" + std::to_string(desk_->uid()) + "|"), std::string::npos) << got.dump();
  EXPECT_EQ(box_.log_text().find("Desk-OS-pass-7"), std::string::npos);
}

// Root at the desktop and no OS login given: no shell, rather than a root one.
class TerminalRootDesktopProcess : public TerminalProcess {
 protected:
  TerminalRootDesktopProcess() { desktop_user_ = false; }
};

TEST_F(TerminalRootDesktopProcess, ALoginWithoutAnOsAccountGetsNoRootShell) {
  ASSERT_NO_FATAL_FAILURE(terminal_login("bare", "tester-id", "ts_bare", nullptr,
                                         "The terminal needs the user name and password of an OS account"));
}

// The server's idle limits shortened to 2 s, its clean-up checking as often.
class TerminalIdleProcess : public TerminalProcess {
 protected:
  TerminalIdleProcess() {
    box_.use_test_build();
    env_ = {"PT_TERMINAL_IDLE_S=2"};
  }

  long server_threads() {
    std::ifstream f("/proc/" + std::to_string(box_.pid()) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
  }
  // The server's shells: its children that lead a session of their own (a shell's
  // pty), so that its short-lived helpers (loginctl and the like) and the program
  // itself, as the connection manager, are not counted; their commands in `names`.
  size_t server_children(std::string* names = nullptr) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "stat");
      std::string stat;
      if (!std::getline(f, stat)) continue;
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0, group = 0, session = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &group, &session) == 4 &&
          ppid == box_.pid() && state != 'Z' && session == std::atol(e.path().filename().c_str()) &&
          stat.find("(pellamtarnovel)") == std::string::npos) {
        ++n;
        if (names) *names += stat.substr(0, close + 1) + " ";
      }
    }
    return n;
  }
};

// A persistent service whose peer has gone ends after its idle time although its
// shells still run, and takes its threads and shells along.
TEST_F(TerminalIdleProcess, APersistentServiceWithRunningShellsEndsAfterItsIdleTime) {
  ASSERT_NO_FATAL_FAILURE(terminal_login("idle", "idle-peer", "ts_idle"));
  // Counted once logged in: the threads of the process that the first terminal
  // login starts (clean-up, pools, posters) stay for good.
  const long threads_before = server_threads();
  const size_t children_before = server_children();
  for (int id : {1, 2}) {
    ASSERT_EQ(send("idle", open_terminal(id, 24, 80))["ev"], "sent");
    const Json got = read("idle", {{"id", id}, {"response", "opened"}});
    ASSERT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << got.dump();
  }
  const long threads_open = server_threads();
  EXPECT_GE(server_children(), children_before + 2);
  peer_.close("idle");
  EXPECT_TRUE(box_.wait_log("Cleaning up persistent service without a peer: ts_idle (2 terminals)", 20s))
      << box_.log_text();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && server_children() > children_before;) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  const long threads_after = server_threads();
  std::cout << "threads: " << threads_before << " before, " << threads_open << " with two shells, " << threads_after
            << " after the idle time\n";
  std::string left;
  EXPECT_EQ(server_children(&left), children_before) << left;
  EXPECT_LT(threads_after, threads_open);
  EXPECT_LE(threads_after, threads_before + 2);
  // The id is free again: a new login gets a new shell, not the old history.
  ASSERT_NO_FATAL_FAILURE(terminal_login("again", "idle-peer", "ts_idle"));
  ASSERT_EQ(send("again", open_terminal(1, 24, 80))["ev"], "sent");
  const Json got = read("again", {{"id", 1}, {"response", "opened"}});
  EXPECT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << got.dump();
}

// The release build honours no test knob: with the idle limits' knob set to one
// second, a persistent service without a peer is still there seconds later.
class TerminalReleaseProcess : public TerminalProcess {
 protected:
  TerminalReleaseProcess() { env_ = {"PT_TERMINAL_IDLE_S=1"}; }
};

TEST_F(TerminalReleaseProcess, TheReleaseBuildIgnoresTheIdleLimitsKnob) {
  ASSERT_NO_FATAL_FAILURE(terminal_login("kept", "kept-peer", "ts_kept"));
  ASSERT_EQ(send("kept", open_terminal(1, 24, 80))["ev"], "sent");
  Json got = read("kept", {{"id", 1}, {"response", "opened"}});
  ASSERT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << got.dump();
  const int64_t pid = response_of(got, "opened").value("pid", 0);
  peer_.close("kept");
  // Three of the knob's clean-up periods, in real time: that is what it would shorten.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(box_.log_text().find("Cleaning up persistent service without a peer: ts_kept"), std::string::npos)
      << box_.log_text();
  ASSERT_NO_FATAL_FAILURE(terminal_login("back", "kept-peer", "ts_kept"));
  ASSERT_EQ(send("back", open_terminal(1, 24, 80))["ev"], "sent");
  got = read("back", {{"id", 1}, {"response", "opened"}});
  EXPECT_EQ(response_of(got, "opened").value("pid", 0), pid) << got.dump();
}

}  // namespace
