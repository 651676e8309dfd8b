// Logins of the built viewer (`--pellam-connect` with the headless viewer) against
// the built `--server` with direct access, and against the fake controlled device
// for what that server cannot show (the digest it is sent, the login request as
// stock protobuf reads it, delay probes).
//
// The viewer and the server each get a private HOME and /tmp in a mount
// namespace, so these tests need root.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_cm.h"
#include "fake_controlled.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "test_peer.h"
#include "viewer_box.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

#ifndef PT_TWO_FACTOR_STORE
#define PT_TWO_FACTOR_STORE ""
#endif

constexpr const char* kDeviceId = "123456789";
constexpr const char* kPassword = "Perm-Pass-7qx";
constexpr const char* kTwoFactorSecret = "lp2fa-secret-0123456789";

using test::Viewer;

bool is_box(const Json& e, const std::string& type) {
  return e.value("ev", "") == "msgbox" && e.value("type", "") == type;
}

class ViewerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  }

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
  std::string target() const { return "127.0.0.1:" + std::to_string(port_.port()); }

  // Logged in: the peer's information arrived.
  void expect_peer(Viewer& v) {
    const Json peer = v.wait_event("peer");
    ASSERT_FALSE(peer.is_null()) << v.seen_text() << box_.log_text();
    EXPECT_EQ(peer.value("platform", ""), "Linux") << peer.dump();
    EXPECT_FALSE(peer.value("hostname", "").empty()) << peer.dump();
  }
  void expect_closed(Viewer& v) {
    v.send({{"cmd", "close"}});
    EXPECT_FALSE(v.wait_event("ended").is_null()) << v.seen_text();
    EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
    EXPECT_EQ(v.seen().back(), Json({{"ev", "ended"}})) << v.seen_text();
  }

  test::RendezvousTestServer rv_;
  test::ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(ViewerProcess, TheRightPasswordLogsInAndCloseEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(launch());
  Viewer v(target(), kPassword);
  ASSERT_NO_FATAL_FAILURE(expect_peer(v));
  EXPECT_FALSE(v.wait_for([](const Json& e) { return is_box(e, "success"); }).is_null()) << v.seen_text();
  EXPECT_FALSE(v.wait_event("connected").is_null()) << v.seen_text();
  ASSERT_NO_FATAL_FAILURE(expect_closed(v));
  EXPECT_EQ(box_.log_text().find(kPassword), std::string::npos) << "the password is in the server's log";
}

TEST_F(ViewerProcess, APeerThatFallsSilentIsSaidWithinSecondsAndSoIsItsReturn) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(launch());
  Viewer v(target(), kPassword);
  ASSERT_NO_FATAL_FAILURE(expect_peer(v));
  // A server that answers nothing more, as behind a cut link: its stream stays open.
  ASSERT_EQ(::kill(box_.pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const Json quiet =
      v.wait_for([](const Json& e) { return e.value("ev", "") == "quiet" && e.value("seconds", 0) > 0; }, 10s);
  const auto told_after = std::chrono::steady_clock::now() - stopped;
  ASSERT_EQ(::kill(box_.pid(), SIGCONT), 0);
  ASSERT_FALSE(quiet.is_null()) << v.seen_text();
  EXPECT_LT(told_after, 5s) << quiet.dump();
  EXPECT_GE(quiet.value("seconds", 0), 3) << quiet.dump();
  const Json back = v.wait_for([](const Json& e) { return e == Json({{"ev", "quiet"}, {"seconds", 0}}); }, 10s);
  EXPECT_FALSE(back.is_null()) << v.seen_text();
  ASSERT_NO_FATAL_FAILURE(expect_closed(v));
}

TEST_F(ViewerProcess, AWrongPasswordIsAskedAgainAndTheRightOneLogsIn) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(launch());
  Viewer v(target(), "not-the-password");
  const Json ask = v.wait_event("need_password");
  ASSERT_FALSE(ask.is_null()) << v.seen_text() << box_.log_text();
  EXPECT_EQ(ask, Json({{"ev", "need_password"}, {"wrong", true}, {"accept", false}}));
  // Lines that are not commands are refused one by one and change nothing.
  for (const char* bad : {"not json", "{\"cmd\":\"dance\"}", "{\"cmd\":\"login\"}", "[1,2]"}) {
    SCOPED_TRACE(bad);
    v.write_line(bad);
    const Json err = v.wait_for([](const Json&) { return true; });
    EXPECT_EQ(err.value("ev", ""), "error") << err.dump();
    EXPECT_FALSE(err.value("text", "").empty()) << err.dump();
  }
  v.send({{"cmd", "login"}, {"password", kPassword}});
  ASSERT_NO_FATAL_FAILURE(expect_peer(v));
  ASSERT_NO_FATAL_FAILURE(expect_closed(v));
}

TEST_F(ViewerProcess, TwoFactorCodeAnswersThePrompt) {
  if (std::string(PT_TWO_FACTOR_STORE).empty()) GTEST_SKIP() << "the two-factor store tool is not built";
  ASSERT_NO_FATAL_FAILURE(prepare());
  test::Child store = test::Child::spawn({PT_TWO_FACTOR_STORE, "--home", (box_.priv() / "home").string(),
                                          "--secret", kTwoFactorSecret},
                                         test::base_env());
  while (store.line()) {
  }
  ASSERT_EQ(store.wait(), 0);
  ASSERT_NO_FATAL_FAILURE(launch());
  test::TestPeer codes;  // only its code generator
  Viewer v(target(), kPassword);
  const Json ask = v.wait_for([](const Json& e) { return is_box(e, "input-2fa"); });
  ASSERT_FALSE(ask.is_null()) << v.seen_text() << box_.log_text();
  v.send({{"cmd", "2fa"}, {"code", codes.totp(kTwoFactorSecret)}});
  ASSERT_NO_FATAL_FAILURE(expect_peer(v));
  ASSERT_NO_FATAL_FAILURE(expect_closed(v));
}

TEST_F(ViewerProcess, InClickApprovalTheViewerWaitsForTheLocalUser) {
  ASSERT_NO_FATAL_FAILURE(prepare({{"approve-mode", "click"}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  test::FakeCm cm((box_.ipc_dir() / "ipc_cm").string());
  Viewer v(target(), "");
  const Json wait = v.wait_for([](const Json& e) { return is_box(e, "wait-remote-accept-nook"); });
  ASSERT_FALSE(wait.is_null()) << v.seen_text() << box_.log_text();
  const Json login = cm.wait([](const Json& e) {
    return e.value("ev", "") == "data" && e["data"].value("t", "") == "Login" &&
           !e["data"]["c"].value("authorized", true);
  });
  ASSERT_EQ(login.value("ev", ""), "data") << box_.log_text();
  ASSERT_EQ(cm.call({{"cmd", "authorize"}, {"conn", login["conn"]}})["ev"], "sent");
  ASSERT_NO_FATAL_FAILURE(expect_peer(v));
  ASSERT_NO_FATAL_FAILURE(expect_closed(v));
}

// The fake device checks the digest and decodes with stock protobuf classes.
TEST_F(ViewerProcess, WhatTheDeviceReceivesFromTheViewer) {
  test::FakeControlled device;
  const std::string device_target = "127.0.0.1:" + std::to_string(device.port());
  {
    Viewer v(device_target, "abc");
    ASSERT_EQ(device.accept({{"mode", "signed"}, {"kx", 1}})["ev"], "accepted");
    const Json key = device.next();
    ASSERT_EQ(key.value("ev", ""), "public_key") << key.dump() << v.seen_text();
    EXPECT_EQ(key.value("keyed", false), true) << key.dump();
    ASSERT_EQ(device.call({{"cmd", "hash"}, {"salt", "s4lt"}, {"challenge", "ch4llenge"}, {"password", "abc"}})["ev"],
              "sent");
    const Json lr = device.next();
    ASSERT_EQ(lr.value("type", ""), "login_request") << lr.dump() << v.seen_text();
    EXPECT_EQ(lr.value("digest_ok", false), true) << lr.dump();
    const Json req = lr["msg"]["login_request"];
    EXPECT_EQ(req.value("my_platform", ""), "Linux") << req.dump();
    EXPECT_EQ(req.value("version", ""), "1.5.1") << req.dump();

    // A probe of the device comes back byte for byte; the viewer's own is not echoed.
    const Json probe = device.call({{"cmd", "test_delay"}, {"fields", {{"time", 1234567}, {"last_delay", 12}}}});
    const Json echo = device.next();
    ASSERT_EQ(echo.value("type", ""), "test_delay") << echo.dump();
    EXPECT_EQ(echo.value("hex", ""), probe.value("hex", "")) << echo.dump();
    device.call({{"cmd", "test_delay"}, {"fields", {{"time", 99}, {"from_client", true}}}});
    EXPECT_EQ(device.next(1)["ev"], "timeout");
    v.send({{"cmd", "close"}});
    EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
  }
  {
    // No password typed and none saved: the field stays empty, so the device asks its user.
    Viewer v(device_target, "");
    ASSERT_EQ(device.accept({{"mode", "signed"}, {"kx", 1}})["ev"], "accepted");
    ASSERT_EQ(device.next().value("ev", ""), "public_key");
    ASSERT_EQ(device.call({{"cmd", "hash"}, {"salt", "s4lt"}, {"challenge", "ch4llenge"}, {"password", ""}})["ev"],
              "sent");
    const Json lr = device.next();
    ASSERT_EQ(lr.value("type", ""), "login_request") << lr.dump() << v.seen_text();
    EXPECT_EQ(lr["msg"]["login_request"].value("password", ""), "") << lr.dump();
    const Json ask = v.wait_event("need_password");
    EXPECT_EQ(ask, Json({{"ev", "need_password"}, {"wrong", false}, {"accept", true}})) << v.seen_text();
    v.close_input();
    EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
    EXPECT_EQ(v.seen().back(), Json({{"ev", "ended"}})) << v.seen_text();
  }
  {
    // Input that ends with the password line, before the session is up, still closes it.
    Viewer v(device_target, "abc");
    v.close_input();
    ASSERT_EQ(device.accept({{"mode", "signed"}, {"kx", 1}})["ev"], "accepted");
    EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
    ASSERT_FALSE(v.seen().empty());
    EXPECT_EQ(v.seen().back(), Json({{"ev", "ended"}})) << v.seen_text();
  }
}

}  // namespace
