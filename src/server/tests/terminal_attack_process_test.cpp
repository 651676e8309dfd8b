// The built root `--server` against a peer that knows the device password and
// goes for the terminal: OS passwords guessed from one address or spread over
// many, accounts probed by the time of the refusal, one address filling the
// table of terminal services, and what a desktop user's shell is given. The peer
// is the independent test fixture; PAM runs with a service file of the test's
// own, bound over the system's in the server's mount namespace.
//
// The server runs in its own box (HOME and /tmp) and adds a user, so these tests
// need root.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "desktop_user.h"
#include "held_port.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "temp_home.h"
#include "test_peer.h"
#include "wall_clock.h"
#include "wyq_common/base64.h"
#include "xvfb.h"

// A namespace of its own: the unity build joins this file with the other terminal tests.
namespace terminal_attack {
namespace {

using namespace std::chrono_literals;
using test::TestPeer;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Guard-Pass-5tz";
constexpr const char* kOsPassword = "Desk-OS-pass-8";
constexpr const char* kDeskHome = "/tmp/desk-home";
// What the test's PAM session gives the desktop user's shells: no server has it.
constexpr int kSessionOpenFiles = 777;

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

Json action(Json member) { return {{"terminal_action", std::move(member)}}; }
Json open_terminal(int id) { return action({{"open", {{"terminal_id", id}, {"rows", 24}, {"cols", 80}}}}); }
Json type_text(int id, const std::string& text) {
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  return action({{"data", {{"terminal_id", id}, {"data", wyq_common::base64_encode(bytes)}}}});
}

long proc_threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

double seconds_between(const Json& from, const Json& to) { return to.value("t", 0.0) - from.value("t", 0.0); }

class TerminalUnderAttack : public test::TempHome {
 protected:
  enum class PamDelay { System, None };

  void SetUp() override {
    TempHome::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp and the test adds a user";
    if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
    if (!fs::exists("/etc/pam.d") || !fs::exists(kPamLimits)) GTEST_SKIP() << "PAM and pam_limits are needed";
    desk_ = std::make_unique<test::DesktopUser>(kDeskHome);
    if (!desk_->ok()) GTEST_SKIP() << "cannot add a desktop user";
    FILE* chpasswd = ::popen("/usr/sbin/chpasswd", "w");
    ASSERT_NE(chpasswd, nullptr);
    std::fprintf(chpasswd, "%s:%s\n", desk_->name().c_str(), kOsPassword);
    ASSERT_EQ(::pclose(chpasswd), 0) << "chpasswd failed";
    api_ = std::make_unique<test::ApiServer>(home());
    for (const char* path : {"/api/audit/conn", "/api/audit/alarm", "/api/audit/file"}) api_->answer(path, 200, "");
  }

  // The server as root with `desk_` at the desktop and PAM's service file for it.
  void start(PamDelay delay, std::vector<std::string> env = {}) {
    box_.set_desktop_user(desk_->uid());
    const auto home = box_.priv() / "desk-home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), desk_->uid(), desk_->uid()), 0);
    bind_pam(delay);
    box_.seed_device("123456789");
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"api-server", api_->base()},
                      {"enable-terminal", "Y"},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    for (auto& e : env) box_.add_env(std::move(e));
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }

  // A copy of the system's PAM files with the program's own service: the system's
  // account checks, pam_unix with or without its delay after a failure, and a
  // session that sets a limit the shells can show.
  void bind_pam(PamDelay delay) {
    const fs::path dir = box_.priv() / "pam.d";
    fs::copy("/etc/pam.d", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(box_.priv() / "limits.conf") << desk_->name() << " soft nofile " << kSessionOpenFiles << "\n"
                                               << desk_->name() << " hard nofile " << kSessionOpenFiles << "\n";
    std::ofstream(dir / "pellamtarnovel") << "auth required pam_unix.so" << (delay == PamDelay::None ? " nodelay" : "")
                                          << "\naccount required pam_unix.so\n"
                                          << "session required pam_limits.so conf=/tmp/limits.conf\n"
                                          << "session optional pam_unix.so\n";
    box_.bind_over(dir, "/etc/pam.d");
  }

  // Connected from `source`, handshaken and challenged.
  void ready(const std::string& name, const std::string& source) {
    const Json c = peer_.connect("127.0.0.1", port_.port(),
                                 {{"source", source}, {"device_config", box_.config_file().string()}}, name);
    ASSERT_EQ(c["ev"], "connected") << name << ": " << c.dump();
    peer_.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
    ASSERT_EQ(peer_.handshake(1, "sealed", name).value("secured", false), true) << name << box_.log_text();
    ASSERT_EQ(peer_.expect("hash", 5, name)["ev"], "msg") << name << box_.log_text();
  }
  // A persistent terminal login with the device password; `os_login` when given.
  Json terminal_login(const std::string& name, const std::string& my_id, Json os_login = nullptr) {
    Json login = {{"password", kPassword},
                  {"my_id", my_id},
                  {"kind", "terminal"},
                  {"fields", {{"service_id", "ts_" + name}}},
                  {"option", {{"terminal_persistent", "Yes"}}}};
    if (!os_login.is_null()) login["os_login"] = std::move(os_login);
    return peer_.login(login, name);
  }
  static Json os(const std::string& user, const std::string& password) {
    return {{"username", user}, {"password", password}};
  }

  void send_open(const std::string& name) { ASSERT_EQ(peer_.send(open_terminal(1), name)["ev"], "sent"); }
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

  static constexpr const char* kPamLimits = "/lib/x86_64-linux-gnu/security/pam_limits.so";
  std::unique_ptr<test::DesktopUser> desk_;
  std::unique_ptr<test::ApiServer> api_;
  test::RendezvousTestServer rv_;
  test::ServerBox box_;
  test::HeldTcpPort port_;
  TestPeer peer_;
};

// Wrong OS passwords with the right device password, as fast as PAM answers (no
// delay, the test build's refusal time of 0): they add up per address and per
// account within the wall-clock minute, and the device password clears nothing.
TEST_F(TerminalUnderAttack, OsPasswordGuessesAddUpPerAddressAndPerAccount) {
  box_.use_test_build();
  test::WallClock wall(box_);
  ASSERT_NO_FATAL_FAILURE(start(PamDelay::None, {"PT_OS_LOGIN_REFUSAL_MS=0"}));
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  const int64_t minute = wall.minute();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 7; ++i) {
    const std::string name = "guess" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(ready(name, loopback(31)));
    terminal_login(name, "guesser", os(desk_->name(), "wrong-" + std::to_string(i)));
    ASSERT_TRUE(peer_.expect_error("Wrong OS user name or password", name, 15)) << i << box_.log_text();
  }
  const double guess_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The account is held off for the minute, also from an address that never failed
  // and with its right password; the address for every account.
  ASSERT_NO_FATAL_FAILURE(ready("account", loopback(32)));
  terminal_login("account", "other-peer", os(desk_->name(), kOsPassword));
  EXPECT_TRUE(peer_.expect_error("Please try 1 minute later", "account", 15)) << box_.log_text();
  ASSERT_NO_FATAL_FAILURE(ready("address", loopback(31)));
  terminal_login("address", "guesser", os("root", "a-guess"));
  EXPECT_TRUE(peer_.expect_error("Please try 1 minute later", "address", 15)) << box_.log_text();
  // Another address and account are still examined.
  ASSERT_NO_FATAL_FAILURE(ready("bystander", loopback(33)));
  terminal_login("bystander", "third-peer", os("root", "not-roots"));
  EXPECT_TRUE(peer_.expect_error("Wrong OS user name or password", "bystander", 15)) << box_.log_text();
  ASSERT_EQ(wall.minute(), minute) << "the test took longer than the minute it counts in";
  std::cout << "7 wrong OS passwords from one address in " << guess_s << " s; the 8th guess of the minute refused\n";

  // The next minute the account's own password gets in.
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  ASSERT_NO_FATAL_FAILURE(ready("owner", loopback(32)));
  terminal_login("owner", "other-peer", os(desk_->name(), kOsPassword));
  EXPECT_TRUE(peer_.expect_peer_info("owner", 15)) << box_.log_text();
}

// Checks under way at once from seven addresses, with PAM's own delay after a
// failure: a missing account, an existing one and a name of 5,000 characters are
// refused in the same time, and none of them makes the right password wait; the
// long name stays out of the log.
TEST_F(TerminalUnderAttack, WrongOsLoginsAreRefusedInOneTimeAndNeverHoldUpARightOne) {
  ASSERT_NO_FATAL_FAILURE(start(PamDelay::System));
  const std::string long_name(5000, 'u');
  const struct {
    std::string name;
    Json os_login;
  } wrong[] = {
      {"existing", os(desk_->name(), "not-the-password")}, {"missing", os("no-such-account-pt", "not-the-password")},
      {"long", os(long_name, "not-the-password")},         {"existing2", os(desk_->name(), "not-it-either")},
      {"existing3", os(desk_->name(), "nor-this")},        {"existing4", os(desk_->name(), "nor-that")}};
  for (size_t i = 0; i < std::size(wrong); ++i) ASSERT_NO_FATAL_FAILURE(ready(wrong[i].name, loopback(41 + int(i))));
  ASSERT_NO_FATAL_FAILURE(ready("right", loopback(49)));
  std::vector<Json> sent;
  for (const auto& w : wrong) sent.push_back(terminal_login(w.name, "prober", w.os_login));
  const Json right_sent = terminal_login("right", "owner", os(desk_->name(), kOsPassword));

  const Json right = peer_.expect("login_response", 15, "right");
  ASSERT_TRUE(right.value("msg", Json::object()).value("login_response", Json::object()).contains("peer_info"))
      << right.dump() << box_.log_text();
  const double right_s = seconds_between(right_sent, right);
  std::cout << "the right OS login answered after " << right_s << " s\n";
  for (size_t i = 0; i < std::size(wrong); ++i) {
    SCOPED_TRACE(wrong[i].name);
    const Json got = peer_.expect("login_response", 15, wrong[i].name);
    EXPECT_EQ(got.value("msg", Json::object()).value("login_response", Json::object()).value("error", ""),
              "Wrong OS user name or password")
        << got.dump();
    const double s = seconds_between(sent[i], got);
    std::cout << wrong[i].name << " account refused after " << s << " s\n";
    // The refusal time, and PAM's own delay never shows past it.
    EXPECT_GE(s, 2.95);
    EXPECT_LT(s, 3.6);
  }
  // PAM's success takes well under its failure delay; before, the failing checks
  // held the two threads of the pool they shared with the display queries.
  EXPECT_LT(right_s, 1.5);
  const auto line = box_.wait_log("Terminal OS login of uuuu");
  ASSERT_TRUE(line) << box_.log_text();
  EXPECT_LT(line->size(), 400u) << *line;
  EXPECT_NE(line->find("(5000 bytes)"), std::string::npos) << *line;
}

// Persistent terminal logins from one address under ids of its choosing: its
// share of the table is ten services whatever ids it names, and another address
// still gets its own.
TEST_F(TerminalUnderAttack, OneAddressGetsItsShareOfTerminalServicesWhateverIdsItNames) {
  ASSERT_NO_FATAL_FAILURE(start(PamDelay::None));
  const long threads_before = proc_threads(box_.pid());
  auto open_one = [&](const std::string& name, const std::string& source, const std::string& my_id) {
    if (::testing::Test::HasFatalFailure()) return Json();
    ready(name, source);
    terminal_login(name, my_id);
    EXPECT_TRUE(peer_.expect_peer_info(name, 15)) << box_.log_text();
    send_open(name);
    return read(name, {{"id", 1}, {"response", "opened"}}, 15);
  };
  for (int i = 0; i < 10; ++i) {
    const std::string name = "mine" + std::to_string(i);
    const Json got = open_one(name, loopback(51), "peer-" + std::to_string(i));
    ASSERT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << i << got.dump() << box_.log_text();
  }
  const long threads_ten = proc_threads(box_.pid());
  ASSERT_NO_FATAL_FAILURE(ready("eleventh", loopback(51)));
  terminal_login("eleventh", "peer-10");
  ASSERT_TRUE(peer_.expect_peer_info("eleventh", 15)) << box_.log_text();
  const Json refused = peer_.expect("terminal_response", 10, "eleventh");
  EXPECT_EQ(refused.value("msg", Json::object())
                .value("terminal_response", Json::object())
                .value("error", Json::object())
                .value("message", ""),
            "Maximum number of terminal services of one peer (10) reached")
      << refused.dump();
  const Json other = open_one("other", loopback(52), "peer-0");
  EXPECT_EQ(response_of(other, "opened").value("message", ""), "Terminal opened") << other.dump() << box_.log_text();
  std::cout << "threads: " << threads_before << " before, " << threads_ten << " with ten services of one address, "
            << proc_threads(box_.pid()) << " after its eleventh login and another address's\n";
}

// A shell of the desktop's user under a root server is that user's login: a
// login's environment (none of the server's), the pty the user's own, and the
// PAM session's limits.
TEST_F(TerminalUnderAttack, ADesktopUsersShellIsALoginOfThatUser) {
  ASSERT_NO_FATAL_FAILURE(start(PamDelay::None, {"PT_SERVER_ONLY=server-secret"}));
  ASSERT_NO_FATAL_FAILURE(ready("desk", loopback(61)));
  terminal_login("desk", "desk-peer");
  ASSERT_TRUE(peer_.expect_peer_info("desk", 15)) << box_.log_text();
  send_open("desk");
  Json got = read("desk", {{"id", 1}, {"response", "opened"}});
  ASSERT_EQ(response_of(got, "opened").value("message", ""), "Terminal opened") << got.dump() << box_.log_text();
  peer_.send(type_text(1, "echo \"E\"\"NV=${PT_SERVER_ONLY:-none}|$(stat -c %U:%a \"$(tty)\")|$(ulimit -n)|$USER|\"\n"),
             "desk");
  got = read("desk", {{"id", 1}, {"until", "|\r\n"}});
  const std::string want =
      "ENV=none|" + desk_->name() + ":620|" + std::to_string(kSessionOpenFiles) + "|" + desk_->name() + "|";
  EXPECT_NE(got.value("tail", "").find(want), std::string::npos) << want << "\n" << got.dump();
}

}  // namespace
}  // namespace terminal_attack
