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

// The built program as the headless viewer: the password line and JSON commands
// on its standard input, one JSON event per line on its standard output.
class Viewer {
 public:
  Viewer(const std::string& target, const std::string& password_line) {
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/pt-viewer-XXXXXX";
    priv_ = ::mkdtemp(tmpl);
    fs::create_directories(priv_ / "home");
    // A build tree under /tmp stays visible: it is bound into the private directory first.
    const fs::path exe_dir = fs::path(PT_PELLAM_EXE).parent_path();
    std::string inner;
    if (exe_dir.string().starts_with("/tmp/")) {
      inner = exe_dir.string().substr(4);
      fs::create_directories(priv_.string() + inner);
    }
    const std::string script =
        "if [ -n \"$2\" ]; then mount --bind \"$1\" \"$0$2\" || exit 1; fi; shift 2; "
        "mount --rbind \"$0\" /tmp && exec \"$@\"";
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     script, priv_.string(), exe_dir.string(), inner, PT_PELLAM_EXE,
                                     "--pellam-connect", target};
    std::vector<std::string> env = test::base_env();
    env.emplace_back("HOME=/tmp/home");
    env.emplace_back("TARNOVEL_HEADLESS_VIEWER=1");
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    write_line(password_line);
  }
  ~Viewer() {
    if (in_ >= 0) ::close(in_);
    (void)wait(5s);
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove_all(priv_, ec);
  }

  void send(const Json& command) { write_line(command.dump()); }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }

  // The first event that `match` accepts; null when none came in time. Every event
  // read on the way is kept in `seen()`.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = checked_; ; ++i) {
      while (i >= seen_.size()) {
        if (!read_line(deadline)) return nullptr;
      }
      checked_ = i + 1;
      if (match(seen_[i])) return seen_[i];
    }
  }
  Json wait_event(const std::string& ev, std::chrono::milliseconds limit = 10s) {
    return wait_for([&](const Json& e) { return e.value("ev", "") == ev; }, limit);
  }
  const std::vector<Json>& seen() const { return seen_; }
  std::string seen_text() const { return Json(seen_).dump(); }

  // The exit status, -1 when it did not end in time (then killed).
  int wait(std::chrono::milliseconds limit) {
    if (pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    pid_t r = 0;
    // Reading on keeps the viewer from blocking on a full pipe.
    while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      if (!read_line(std::chrono::steady_clock::now() + 20ms)) continue;
    }
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      while (read_line(std::chrono::steady_clock::now() + 200ms)) {
      }
    } else {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -1;
    }
    pid_ = -1;
    return status_;
  }

 private:
  bool read_line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, false);
        seen_.push_back(j.is_discarded() ? Json{{"not_json", line}} : j);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  fs::path priv_;
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
  std::vector<Json> seen_;
  size_t checked_ = 0;
};

bool is_box(const Json& e, const std::string& type) {
  return e.value("ev", "") == "msgbox" && e.value("type", "") == type;
}

class ViewerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  }

  void prepare(std::map<std::string, std::string> options = {}) {
    port_ = test::free_tcp_port();
    box_.seed_device(kDeviceId);
    options.emplace("custom-rendezvous-server", rv_.host());
    options.emplace("key", rv_.key());
    options.emplace("direct-server", "Y");
    options.emplace("direct-access-port", std::to_string(port_));
    box_.set_options(options);
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
  }
  void launch() {
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
    ASSERT_TRUE(box_.wait_path(box_.main_socket())) << box_.log_text();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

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
  int port_ = 0;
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

TEST_F(ViewerProcess, AWrongPasswordIsAskedAgainAndTheRightOneLogsIn) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(launch());
  Viewer v(target(), "not-the-password");
  const Json ask = v.wait_event("need_password");
  ASSERT_FALSE(ask.is_null()) << v.seen_text() << box_.log_text();
  EXPECT_EQ(ask, Json({{"ev", "need_password"}, {"wrong", true}}));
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
    EXPECT_EQ(ask, Json({{"ev", "need_password"}, {"wrong", false}})) << v.seen_text();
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
