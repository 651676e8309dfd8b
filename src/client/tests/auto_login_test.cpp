#include "client/login/auto_login.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/session/session.h"
#include "client/start/session_start.h"
#include "pellam_viewer/handlers.h"
#include "temp_home.h"

namespace {

using client::ConnType;
using client::session::AutoLoginKind;
using client::session::CommandReceiver;
using client::session::Session;
using namespace std::chrono_literals;

// What reached the command queue, one short line per peer message.
std::vector<std::string> queued(CommandReceiver& rx) {
  std::vector<std::string> out;
  while (auto c = rx.try_pop()) {
    const auto* m = std::get_if<client::cmd::Message>(&*c);
    if (!m) continue;
    const auto& msg = m->msg;
    if (msg.has_mouse_event()) {
      const auto& e = msg.mouse_event();
      out.push_back("mouse " + std::to_string(e.mask) + " " + std::to_string(e.x) + "," + std::to_string(e.y) +
                    (e.modifiers.empty() ? "" : " +mods"));
    } else if (msg.has_os_login()) {
      out.push_back("os_login '" + msg.os_login().username + "' " + msg.os_login().password);
    } else if (msg.has_key_event()) {
      const auto& k = msg.key_event();
      const std::string flags = std::string(k.press ? "press" : "") + (k.down ? " down" : "");
      if (k.has_seq()) out.push_back("key seq " + k.seq() + " " + flags);
      if (k.has_control_key()) out.push_back("key ctrl " + std::to_string(int(k.control_key())) + " " + flags);
    }
  }
  return out;
}

const std::vector<std::string> kWakeUp = {"mouse 10 0,0", "mouse 0 0,0", "mouse 0 3,3", "mouse 9 0,0",
                                          "mouse 10 0,0"};

class AutoLogin : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    client::set_auto_login_pause([this](std::chrono::milliseconds d) {
      std::lock_guard l(mu_);
      pauses_.push_back(d);
    });
  }
  void TearDown() override {
    client::set_auto_login_pause(nullptr);
    test::TempHome::TearDown();
  }

  Session make(bool secured, bool verified, const message::PeerInfo& pi) {
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>([](const nlohmann::json&) {}, false);
    auto s = Session::create(handler, "123456789", ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
    s.config()->write([&](client::SessionConfig& c) {
      c.config.options["auto-login"] = "Y";
      c.config.options["os-password"] = "hunter2";
      c.config.lock_after_session_end = true;
      c.stream_secured = secured;
      c.peer_verified = verified;
      c.peer_info = pi;
      return 0;
    });
    s.set_sender(rx_.sender());
    s.set_auto_login_task(client::run_auto_login);
    return s;
  }

  static message::PeerInfo peer(std::string platform, std::string version, std::string additions) {
    message::PeerInfo pi;
    pi.platform = std::move(platform);
    pi.version = std::move(version);
    pi.platform_additions = std::move(additions);
    pi.displays.resize(1);
    return pi;
  }

  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
  CommandReceiver rx_;
};

const std::vector<std::string> kTyped = {"key seq hunter2 press", "key ctrl 27 press"};
const std::vector<std::string> kOsLogin = {"os_login '' hunter2"};

TEST_F(AutoLogin, PasswordGoesOnlyToAVerifiedEncryptedPeerAndPrefersTheLoginMessage) {
  struct Case {
    const char* name;
    bool secured, verified;
    const char* platform;
    const char* version;
    const char* additions;
    std::optional<std::vector<std::string>> after_wake_up;  // none: nothing at all is sent
  } cases[] = {
      {"windows 1.5.1 gets the login message", true, true, "Windows", "1.5.1", "", kOsLogin},
      {"mac 1.6.0 gets the login message", true, true, "Mac OS", "1.6.0", "", kOsLogin},
      {"windows 1.5.0 gets it typed", true, true, "Windows", "1.5.0", "", kTyped},
      {"linux gets it typed", true, true, "Linux", "9.9.9", "", kTyped},
      {"a peer's lock report plays no part", true, true, "Linux", "1.5.1", R"({"is_locked":false})", kTyped},
      {"unencrypted stream", false, true, "Windows", "1.5.1", "", std::nullopt},
      {"peer key not vouched", true, false, "Linux", "1.5.1", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    const auto pi = peer(c.platform, c.version, c.additions);
    auto s = make(c.secured, c.verified, pi);
    const auto kind = s.config()->read([&](const client::SessionConfig& cfg) { return Session::auto_login_kind(cfg, pi); });
    ASSERT_TRUE(kind.has_value());
    client::run_auto_login(s, *kind, "hunter2");
    const auto sent = queued(rx_);
    if (!c.after_wake_up) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    auto expected = kWakeUp;
    expected.insert(expected.end(), c.after_wake_up->begin(), c.after_wake_up->end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms, 1200ms}));
  }
}

TEST_F(AutoLogin, PeerInformationOfAVerifiedPeerStartsTheThread) {
  struct Case {
    const char* platform;
    const char* version;
    std::vector<std::string> after_wake_up;
  } cases[] = {
      {"Linux", "1.5.1", kTyped},
      {"Windows", "1.5.1", kOsLogin},
  };
  // The auto-login thread may still type after a case has seen its lines: what its
  // pushes wake lives as long as the test, and the hook goes before it does.
  std::mutex mu;
  std::condition_variable cv;
  struct Unhook {
    decltype(rx_)& rx;
    ~Unhook() { rx.set_on_push({}); }
  } unhook{rx_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    std::vector<std::string> sent;
    auto expected = kWakeUp;
    expected.insert(expected.end(), c.after_wake_up.begin(), c.after_wake_up.end());
    rx_.set_on_push([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    const auto pi = peer(c.platform, c.version, "");
    auto s = make(true, true, pi);
    s.handle_peer_info(pi);
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] {
      for (auto& line : queued(rx_)) sent.push_back(std::move(line));
      return sent.size() >= expected.size();
    }));
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
