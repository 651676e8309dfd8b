// Logins on the built `--server`, seen from the test controlling peer: the failure
// limits per address (within a wall-clock minute and in total) and per IPv6
// prefix, the rotation of the temporary password after wrong answers, two-factor
// codes and trusted devices, approval by the local user in the connection
// manager, the scope a connection keeps from its first login, and recent
// sessions.
//
// Each server runs in its own box (HOME and /tmp), so these tests need root. The
// permanent password is set with the program's own command; the temporary one is
// read the way the program's own window processes read it. The tests of the
// minute limits move the server's wall clock instead of waiting for it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_cm.h"
#include "rendezvous_test_server.h"
#include "server/core/cm_channel.h"
#include "server_box.h"
#include "test_peer.h"
#include "wall_clock.h"

namespace {

using namespace std::chrono_literals;
using test::Child;
using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using test::WallClock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDeviceId = "123456789";
constexpr const char* kPassword = "Perm-Pass-7qx";
constexpr const char* kTwoFactorSecret = "lp2fa-secret-0123456789";

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

const Json kRight = {{"password", kPassword}};
const Json kWrong = {{"password", "not-the-password"}};

Json with(Json fields, const Json& more) {
  fields.update(more);
  return fields;
}

// ---- small processes ----

// A JSON object from a program's output; null for anything else.
Json object_or_null(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : Json();
}

bool run(std::vector<std::string> args) {
  Child c = Child::spawn(std::move(args), test::base_env());
  while (c.line()) {
  }
  return c.wait(20s) == 0;
}

// One network namespace whose loopback carries the given addresses.
class Netns {
 public:
  explicit Netns(const std::vector<std::string>& addresses) : name_("ptlogin" + std::to_string(::getpid())) {
    const std::string ip = "/usr/sbin/ip";
    ok_ = run({ip, "netns", "add", name_}) && run({ip, "-n", name_, "link", "set", "lo", "up"});
    for (const auto& a : addresses) {
      ok_ = ok_ && run({ip, "-n", name_, "addr", "add", a + "/128", "dev", "lo", "nodad"});
    }
  }
  ~Netns() { run({"/usr/sbin/ip", "netns", "del", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

class LoginProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
  }

  // The device's settings and its permanent password, set by the program's own
  // command; the server is not started yet.
  void prepare(std::map<std::string, std::string> options = {}) {
    port_ = test::HeldTcpPort();
    box_.seed_device(kDeviceId);
    options.emplace("custom-rendezvous-server", rv_.host());
    options.emplace("key", rv_.key());
    options.emplace("direct-server", "Y");
    options.emplace("direct-access-port", std::to_string(port_.port()));
    box_.set_options(options);
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
  }
  void launch() {
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
    ASSERT_TRUE(box_.wait_path(box_.main_socket())) << box_.log_text();
  }
  void start(std::map<std::string, std::string> options = {}) {
    ASSERT_NO_FATAL_FAILURE(prepare(std::move(options)));
    ASSERT_NO_FATAL_FAILURE(launch());
  }

  // Connected from `source`, handshaken, and handed the login challenge.
  void ready(TestPeer& peer, const std::string& name, const std::string& source = "127.0.0.1",
             const std::string& host = "127.0.0.1") {
    const Json c = peer.connect(host, port_.port(), {{"source", source}, {"device_config", box_.config_file().string()}}, name);
    ASSERT_EQ(c["ev"], "connected") << name << ": " << c.dump();
    const Json id = peer.handshake(1, "sealed", name);
    ASSERT_EQ(id.value("secured", false), true) << name << ": " << id.dump() << box_.log_text();
    ASSERT_EQ(peer.expect("hash", 5, name)["ev"], "msg") << name << box_.log_text();
  }

  // One reply of the server's main channel, asked from a run of the program itself
  // (the probe is preloaded into it), so the server answers as to its own windows.
  Json ask_as_program(const Json& request) {
    std::vector<std::string> env = test::base_env();
    test::preload_into(env, PT_MAIN_IPC_PROBE);
    env.push_back("PT_PROBE_SOCKET=" + box_.main_socket().string());
    env.push_back("PT_PROBE_REQUEST=" + request.dump());
    Child c = Child::spawn({PT_PELLAM_EXE, "--version"}, env);
    std::string out;
    while (auto l = c.line()) out += *l;
    if (c.wait(10s) != 0) return Json();
    return object_or_null(out);
  }
  std::string temporary_password() {
    const Json reply = ask_as_program({{"t", "Config"}, {"c", {"temporary-password", nullptr}}});
    const Json c = reply.is_object() ? reply.value("c", Json::array()) : Json::array();
    return c.is_array() && c.size() == 2 && c[1].is_string() ? c[1].get<std::string>() : std::string();
  }

  // One option changed in the running server, over its main channel.
  void set_option(const std::string& key, const std::string& value) {
    auto ask = [&](const Json& request) {
      Child c = Child::spawn({PT_PYTHON3, std::string(PT_FIXTURES) + "/ipc_main_client.py",
                              box_.main_socket().string(), request.dump()},
                             test::base_env());
      std::string out;
      while (auto l = c.line()) out += *l;
      c.wait(10s);
      return object_or_null(out);
    };
    const Json got = ask({{"t", "Options"}, {"c", nullptr}});
    Json options = got.is_object() ? got.value("c", Json()) : Json();
    ASSERT_TRUE(options.is_object()) << "no options from the server: " << got.dump();
    options[key] = value;
    const Json stored = ask({{"t", "Options"}, {"c", options}});
    ASSERT_TRUE(stored.is_object() && stored.value("t", "") == "Options") << stored.dump();
  }

  // Every log the programs of the box wrote.
  std::string all_logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(box_.priv() / "home/.local/share/logs", ec)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      text += ss.str();
    }
    return text;
  }

  RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

// The limit counts within wall-clock minutes: the server's clock is moved to the
// start of one, to its end and on to the next.
TEST_F(LoginProcess, SevenWrongPasswordsInAMinuteHoldTheAddressUntilTheNextMinute) {
  WallClock wall(box_);
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "a", loopback(2)));
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  const int64_t minute = wall.minute();
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(peer.login(kWrong, "a")["ev"], "sent");
    EXPECT_TRUE(peer.expect_error("Wrong Password", "a")) << "attempt " << i + 1;
  }
  // The right password makes no difference to the eighth.
  peer.login(kRight, "a");
  EXPECT_TRUE(peer.expect_error("Please try 1 minute later", "a"));
  ASSERT_EQ(wall.minute(), minute) << "the attempts took longer than the test allows for";
  // A refusal ends the connection, so that one connection cannot repeat it.
  EXPECT_EQ(peer.expect("eof", 5, "a")["ev"], "eof");

  // The minute's last seconds still hold the address.
  ASSERT_NO_FATAL_FAILURE(wall.move_to(minute, 58000));
  ASSERT_NO_FATAL_FAILURE(ready(peer, "a2", loopback(2)));
  peer.login(kRight, "a2");
  EXPECT_TRUE(peer.expect_error("Please try 1 minute later", "a2"));
  ASSERT_EQ(wall.minute(), minute);

  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  ASSERT_NO_FATAL_FAILURE(ready(peer, "a3", loopback(2)));
  peer.login(kRight, "a3");
  EXPECT_TRUE(peer.expect_peer_info("a3")) << box_.log_text();
}

// At most seven failures count per minute, so the 31 take five minutes of the
// server's clock. A fresh connection for each minute, as a connection has 180 s to
// log in.
TEST_F(LoginProcess, MoreThanThirtyWrongPasswordsRefuseTheAddressWhateverTheMinute) {
  WallClock wall(box_);
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  int batch = 0;
  std::string name = "b0";
  ASSERT_NO_FATAL_FAILURE(ready(peer, name, loopback(3)));
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  int recorded = 0;
  int this_minute = 0;
  while (recorded < 31) {
    const int64_t minute = wall.minute();
    ASSERT_EQ(peer.login(kWrong, name)["ev"], "sent") << box_.log_text();
    Json r;
    const bool counted = peer.expect_error("Wrong Password", name, 5, &r);
    ASSERT_EQ(wall.minute(), minute) << "a reply took longer than the rest of the minute";
    if (counted) {
      ++recorded;
      ++this_minute;
      continue;
    }
    // The minute's seven are used up: the rest counts from the next one.
    ASSERT_EQ(r.value("error", ""), "Please try 1 minute later") << " after " << recorded << box_.log_text();
    ASSERT_EQ(this_minute, 7) << "refused after " << this_minute << " failures in the minute";
    peer.close(name);
    ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
    this_minute = 0;
    name = "b" + std::to_string(++batch);
    ASSERT_NO_FATAL_FAILURE(ready(peer, name, loopback(3)));
  }
  EXPECT_EQ(batch, 4) << "seven in each of four minutes, three in the fifth";
  // 30 failures still let the 31st attempt be examined; after 31 none is, in any minute.
  peer.login(kRight, name);
  EXPECT_TRUE(peer.expect_error("Too many wrong attempts", name));
  ASSERT_NO_FATAL_FAILURE(ready(peer, "last", loopback(3)));
  peer.login(kRight, "last");
  EXPECT_TRUE(peer.expect_error("Too many wrong attempts", "last"));
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  ASSERT_NO_FATAL_FAILURE(ready(peer, "a minute later", loopback(3)));
  peer.login(kRight, "a minute later");
  EXPECT_TRUE(peer.expect_error("Too many wrong attempts", "a minute later"));
  // The address alone is refused.
  ASSERT_NO_FATAL_FAILURE(ready(peer, "c", loopback(4)));
  peer.login(kRight, "c");
  EXPECT_TRUE(peer.expect_peer_info("c"));
}

TEST_F(LoginProcess, SixtyOneFailuresAcrossAnIpv6PrefixLockEveryAddressOfTheSlash64) {
  auto in_64 = [](int n) {
    std::ostringstream s;
    s << "2001:db8:aa:bb01::" << std::hex << n;
    return s.str();
  };
  const std::string server = "2001:db8:ff::1";
  const std::string other_64 = "2001:db8:aa:bb02::1";
  std::vector<std::string> addresses = {server, other_64, in_64(0x99)};
  for (int n = 1; n <= 11; ++n) addresses.push_back(in_64(n));
  Netns ns(addresses);
  ASSERT_TRUE(ns.ok()) << "could not build the network namespace";
  box_.set_netns(ns.name());
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer({"--netns", ns.name()});

  // Spread over eleven addresses, none of which reaches seven in a minute.
  for (int n = 1; n <= 11; ++n) ASSERT_NO_FATAL_FAILURE(ready(peer, in_64(n), in_64(n), server));
  int failures = 0;
  auto fail_once = [&] {
    const std::string from = in_64(failures % 11 + 1);
    peer.login(kWrong, from);
    EXPECT_TRUE(peer.expect_error("Wrong Password", from)) << "failure " << failures + 1;
    ++failures;
  };
  while (failures < 60) fail_once();
  // Sixty do not lock the prefix; a success from an address without failures of
  // its own clears nothing.
  ASSERT_NO_FATAL_FAILURE(ready(peer, "first ::99", in_64(0x99), server));
  peer.login(kRight, "first ::99");
  EXPECT_TRUE(peer.expect_peer_info("first ::99")) << box_.log_text();
  fail_once();

  ASSERT_NO_FATAL_FAILURE(ready(peer, "::99", in_64(0x99), server));
  peer.login(kRight, "::99");
  EXPECT_TRUE(peer.expect_error("Too many wrong attempts for IPv6 prefix /64", "::99"));
  // The next /64 of the same /56 is still examined.
  ASSERT_NO_FATAL_FAILURE(ready(peer, other_64, other_64, server));
  peer.login(kWrong, other_64);
  EXPECT_TRUE(peer.expect_error("Wrong Password", other_64));
}

TEST_F(LoginProcess, TheTenthWrongPasswordInARowRotatesTheTemporaryPassword) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = temporary_password();
  ASSERT_FALSE(first.empty()) << "the server did not tell its own program the temporary password";
  TestPeer peer;
  // One address each: the run counts across peers, the per-minute limit per address.
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "r" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(ready(peer, name, loopback(10 + i)));
    peer.login(kWrong, name);
    EXPECT_TRUE(peer.expect_error("Wrong Password", name));
    if (i < 10) {
      EXPECT_EQ(temporary_password(), first) << "after " << i;
    }
  }
  const auto line = box_.wait_log("Temporary password rotated after too many consecutive wrong attempts");
  ASSERT_TRUE(line) << box_.log_text();
  EXPECT_NE(line->find("failures=10, ip="), std::string::npos) << *line;
  EXPECT_NE(line->find("127.0.0.20"), std::string::npos) << *line;
  const std::string second = temporary_password();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second.empty());

  ASSERT_NO_FATAL_FAILURE(ready(peer, "old", loopback(30)));
  peer.login({{"password", first}}, "old");
  EXPECT_TRUE(peer.expect_error("Wrong Password", "old"));
  ASSERT_NO_FATAL_FAILURE(ready(peer, "new", loopback(31)));
  peer.login({{"password", second}}, "new");
  EXPECT_TRUE(peer.expect_peer_info("new")) << box_.log_text();

  const std::string logs = all_logs();
  for (const std::string& secret : {first, second, std::string(kPassword)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a password is in the log";
  }
}

TEST_F(LoginProcess, TwoFactorCodesAndTrustedDevices) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  Child store = Child::spawn({PT_TWO_FACTOR_STORE, "--home", (box_.priv() / "home").string(), "--secret",
                              kTwoFactorSecret},
                             test::base_env());
  while (store.line()) {
  }
  ASSERT_EQ(store.wait(), 0);
  ASSERT_NO_FATAL_FAILURE(launch());
  TestPeer peer;
  // The peer's own code generator, checked against the RFC 6238 vector.
  ASSERT_EQ(peer.totp("12345678901234567890", 0, 8, 59.0), "94287082");

  const std::string hwid = "a1b2c3d4e5f6";
  ASSERT_NO_FATAL_FAILURE(ready(peer, "first"));
  peer.login(with(kRight, {{"session_id", 1}}), "first");
  Json r;
  ASSERT_TRUE(peer.expect_error("2FA Required", "first", 5, &r)) << box_.log_text();
  EXPECT_EQ(r.value("enable_trusted_devices", false), true) << r.dump();
  // A code three steps away is outside the window of one step either side.
  const std::string near[] = {peer.totp(kTwoFactorSecret, -1), peer.totp(kTwoFactorSecret, 0),
                              peer.totp(kTwoFactorSecret, 1)};
  std::string far;
  for (int off = -3; far.empty() || far == near[0] || far == near[1] || far == near[2]; --off) {
    far = peer.totp(kTwoFactorSecret, off);
  }
  peer.auth2fa(far, "", "first");
  EXPECT_TRUE(peer.expect_error("Wrong 2FA Code", "first"));
  peer.auth2fa(peer.totp(kTwoFactorSecret), hwid, "first");
  EXPECT_TRUE(peer.expect_peer_info("first")) << box_.log_text();

  // The device is trusted now. Each login below is of another session, so that no
  // recent session skips the code.
  struct Case {
    const char* what;
    Json login;
    bool asked;
  };
  const Case cases[] = {
      {"same id, name and platform", {{"session_id", 2}, {"hwid_hex", hwid}}, false},
      {"another name", {{"session_id", 3}, {"hwid_hex", hwid}, {"my_name", "Tester2"}}, true},
      {"another platform", {{"session_id", 4}, {"hwid_hex", hwid}, {"platform", "Windows"}}, true},
      {"another hardware id", {{"session_id", 5}, {"hwid_hex", "a1b2c3d4e5f7"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(ready(peer, c.what));
    peer.login(with(kRight, c.login), c.what);
    if (c.asked) {
      EXPECT_TRUE(peer.expect_error("2FA Required", c.what));
    } else {
      EXPECT_TRUE(peer.expect_peer_info(c.what)) << box_.log_text();
    }
  }
  EXPECT_TRUE(box_.wait_log("2FA bypassed by trusted devices", 1s));

  // Switched off, trusted devices count for nothing, and the peer is told so.
  ASSERT_NO_FATAL_FAILURE(set_option("enable-trusted-devices", "N"));
  ASSERT_NO_FATAL_FAILURE(ready(peer, "off"));
  peer.login(with(kRight, {{"session_id", 6}, {"hwid_hex", hwid}}), "off");
  ASSERT_TRUE(peer.expect_error("2FA Required", "off", 5, &r));
  EXPECT_EQ(r.value("enable_trusted_devices", false), false) << r.dump();
  EXPECT_EQ(all_logs().find(hwid), std::string::npos) << "the hardware id is in the log";
}

TEST_F(LoginProcess, InClickApprovalTheLocalUserAdmitsAndClosesTheSession) {
  ASSERT_NO_FATAL_FAILURE(start({{"approve-mode", "click"}}));
  test::FakeCm cm((box_.ipc_dir() / "ipc_cm").string());
  TestPeer peer;
  struct Case {
    const char* version;
    bool told;  // peers from 1.2.0 on are told that no password is taken
  };
  for (const Case c : {Case{"1.5.1", true}, Case{"1.1.9", false}}) {
    SCOPED_TRACE(c.version);
    const std::string name = c.version;
    ASSERT_NO_FATAL_FAILURE(ready(peer, name));
    // The right password changes nothing: only the local user admits.
    peer.login(with(kRight, {{"version", c.version}}), name);
    if (c.told) {
      EXPECT_TRUE(peer.expect_error("No Password Access", name));
    } else {
      const Json synced = peer.sync(name);
      EXPECT_EQ(synced["ev"], "synced");
      EXPECT_EQ(synced["skipped"], Json::array()) << synced.dump();
    }
    const Json login = cm.wait([](const Json& e) {
      return e.value("ev", "") == "data" && e["data"].value("t", "") == "Login" &&
             !e["data"]["c"].value("authorized", true);
    });
    ASSERT_EQ(login.value("ev", ""), "data") << box_.log_text();
    EXPECT_EQ(login["data"]["c"]["peer_id"], "tester-id") << login.dump();
    EXPECT_EQ(login["data"]["c"]["name"], "Tester");
    const int conn = login["conn"];

    ASSERT_EQ(cm.call({{"cmd", "authorize"}, {"conn", conn}})["ev"], "sent");
    EXPECT_TRUE(peer.expect_peer_info(name)) << box_.log_text();
    ASSERT_EQ(cm.call({{"cmd", "close"}, {"conn", conn}})["ev"], "sent");
    const Json reason = peer.expect("misc", 5, name);
    EXPECT_EQ(reason.value("msg", Json::object()).value("misc", Json::object()).value("close_reason", ""),
              "Closed manually by the peer")
        << reason.dump();
    EXPECT_EQ(peer.expect("eof", 5, name)["ev"], "eof");
  }
}

// Password-only approval: a login without a password is answered "Empty Password" and
// nobody at the computer is asked to let it in instead; the password then logs in.
TEST_F(LoginProcess, InPasswordApprovalAnEmptyPasswordAsksThePeerAndNobodyHere) {
  ASSERT_NO_FATAL_FAILURE(start({{"approve-mode", "password"}}));
  test::FakeCm cm((box_.ipc_dir() / "ipc_cm").string());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "empty"));
  peer.login({{"digest_hex", ""}}, "empty");
  EXPECT_TRUE(peer.expect_error("Empty Password", "empty")) << box_.log_text();
  peer.login(kRight, "empty");
  EXPECT_TRUE(peer.expect_peer_info("empty")) << box_.log_text();
  const Json login =
      cm.wait([](const Json& e) { return e.value("ev", "") == "data" && e["data"].value("t", "") == "Login"; });
  ASSERT_EQ(login.value("ev", ""), "data") << box_.log_text();
  EXPECT_TRUE(login["data"]["c"].value("authorized", false)) << "the local user was asked: " << login.dump();
}

// No connection manager answers: the peer waiting for the local user's answer is told
// why it will not come, instead of waiting for ever.
TEST_F(LoginProcess, InClickApprovalWithoutAConnectionManagerThePeerIsToldWhy) {
  ASSERT_NO_FATAL_FAILURE(start({{"approve-mode", "click"}}));
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "no manager"));
  peer.login(kRight, "no manager");
  EXPECT_TRUE(peer.expect_error("No Password Access", "no manager"));
  const Json reason = peer.expect("misc", 30, "no manager");
  EXPECT_EQ(reason.value("msg", Json::object()).value("misc", Json::object()).value("close_reason", ""),
            server::kCmUnreachable)
      << reason.dump() << box_.log_text();
  EXPECT_EQ(peer.expect("eof", 5, "no manager")["ev"], "eof");
}

TEST_F(LoginProcess, ALaterLoginOfAnotherScopeEndsTheConnection) {
  const Json file_transfer = {{"kind", "file_transfer"}, {"fields", {{"dir", "/tmp"}}}};
  struct Case {
    const char* what;
    Json first;  // without a password: the attempt stays open
    Json second;
    bool ends;
  };
  const Case cases[] = {
      {"file transfer, then remote", file_transfer, kRight, true},
      {"another folder", file_transfer, with(kRight, {{"kind", "file_transfer"}, {"fields", {{"dir", "/var"}}}}),
       true},
      {"another identity", Json::object(), with(kRight, {{"my_id", "other-id"}}), true},
      {"only another name", {{"my_name", "Alias"}}, kRight, false},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(ready(peer, c.what));
    peer.login(c.first, c.what);
    EXPECT_EQ(peer.sync(c.what)["skipped"], Json::array());
    peer.login(c.second, c.what);
    if (c.ends) {
      EXPECT_TRUE(peer.expect_error("Connection not allowed", c.what));
      EXPECT_EQ(peer.expect("eof", 2, c.what)["ev"], "eof");
    } else {
      EXPECT_TRUE(peer.expect_peer_info(c.what)) << box_.log_text();
    }
  }
  EXPECT_TRUE(box_.wait_log("Rejected login scope change: conn_id=", 1s)) << box_.log_text();
}

TEST_F(LoginProcess, AReconnectKeepsItsTemporaryPasswordUntilTheAddressIsLocked) {
  WallClock wall(box_);
  ASSERT_NO_FATAL_FAILURE(start());
  // The lock at the end needs its seven failures within one minute.
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  const int64_t minute = wall.minute();
  const std::string old = temporary_password();
  ASSERT_FALSE(old.empty());
  const Json session = {{"session_id", 77}, {"password", old}};
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "s1", loopback(5)));
  peer.login(session, "s1");
  ASSERT_TRUE(peer.expect_peer_info("s1")) << box_.log_text();
  // Authorisation replaced the temporary password; the connection then drops.
  EXPECT_NE(temporary_password(), old);
  peer.close("s1");

  ASSERT_NO_FATAL_FAILURE(ready(peer, "s2", loopback(5)));
  peer.login(session, "s2");
  EXPECT_TRUE(peer.expect_peer_info("s2")) << box_.log_text();
  EXPECT_TRUE(box_.wait_log("is recent session", 1s));
  peer.close("s2");

  // Another session of the same peer has no claim on the old password.
  ASSERT_NO_FATAL_FAILURE(ready(peer, "s3", loopback(5)));
  peer.login(with(session, {{"session_id", 78}}), "s3");
  EXPECT_TRUE(peer.expect_error("Wrong Password", "s3"));
  for (int i = 0; i < 6; ++i) {
    peer.login(kWrong, "s3");
    EXPECT_TRUE(peer.expect_error("Wrong Password", "s3"));
  }
  // Locked out, the address gets no answer tested against the remembered session.
  ASSERT_NO_FATAL_FAILURE(ready(peer, "s4", loopback(5)));
  peer.login(session, "s4");
  EXPECT_TRUE(peer.expect_error("Please try 1 minute later", "s4"));
  ASSERT_EQ(wall.minute(), minute) << "the attempts took longer than the test allows for";
}

}  // namespace
