#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/session/gates.h"
#include "client/session/session.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"

namespace {

using client::session::ConnectionRound;
using client::session::PeerFacts;
using client::session::Session;
using Json = nlohmann::json;

struct Boxes {
  std::mutex mu;
  std::vector<Json> seen;
  Session session(client::ConnType kind) {
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(
        [this](const Json& e) {
          std::lock_guard lock(mu);
          if (e.value("ev", "") == "msgbox") seen.push_back(e);
        },
        false);
    return Session::create(handler, "123", kind, std::nullopt, std::nullopt, std::nullopt);
  }
};

// A command with no loop running is dropped, never queued for a later round.
TEST(SessionSlot, CommandsWithoutALoopAreDropped) {
  auto s = client::session::Session::create(nullptr, "123", client::ConnType::DefaultConn, std::nullopt,
                                                 std::nullopt, std::nullopt);
  s.send(client::cmd::Close{});
  client::session::CommandReceiver rx;
  s.set_sender(rx.sender());
  s.send(client::cmd::Close{});
  EXPECT_TRUE(rx.try_pop().has_value());
  EXPECT_FALSE(rx.try_pop().has_value());
}

TEST(ConnectionRound, WrappedRoundIsOld) {
  EXPECT_TRUE(ConnectionRound::is_current(5, 5));
  EXPECT_FALSE(ConnectionRound::is_current(4, 5));
  EXPECT_FALSE(ConnectionRound::is_current(4294967295u, 0));
  ConnectionRound r;
  r.generation = 4294967295u;
  EXPECT_EQ(r.begin(), 0u);
  EXPECT_FALSE(r.finish(4294967295u));
  EXPECT_EQ(static_cast<uint8_t>(r.state), 0);
  EXPECT_TRUE(r.finish(0));
  EXPECT_EQ(static_cast<uint8_t>(r.state), 2);
}

class Gates : public test::TempHome {};

// The camera and terminal gates by peer version, platform and feature, and the
// box each refusal shows.
TEST_F(Gates, RefusedKindsShowTheirBox) {
  struct Case {
    client::ConnType kind;
    bool supported;
    const char* version;
    const char* platform;
    const char* title;  // nullptr: the gate passes
    const char* text;
  };
  const char* kOldTerminal =
      "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher.";
  const char* kNoTerminal = "Remote terminal is not supported by the remote side";
  const Case cases[] = {
      {client::ConnType::ViewCamera, true, "1.0.0", "Linux", nullptr, nullptr},
      {client::ConnType::ViewCamera, false, "1.3.0", "Mac OS", "Error", "view_camera_unsupported_tip"},
      {client::ConnType::ViewCamera, false, "1.3.0", "Windows", "Download new version",
       "upgrade_remote_tarnovel_client_to_{1.3.9}_tip"},
      {client::ConnType::ViewCamera, false, "1.3.0", "windows", "Error", "view_camera_unsupported_tip"},
      {client::ConnType::ViewCamera, false, "1.3.9", "Linux", "Error", "view_camera_unsupported_tip"},
      {client::ConnType::Terminal, true, "1.0.0", "Linux", nullptr, nullptr},
      {client::ConnType::Terminal, false, "1.4.1", "Linux", "Error", kNoTerminal},
      {client::ConnType::Terminal, false, "1.4.0", "Linux", "Remote terminal not supported", kOldTerminal},
      {client::ConnType::Terminal, false, "1.4.1-beta", "Linux", "Error", kNoTerminal},
      {client::ConnType::Terminal, false, "1.4.0-10", "Linux", "Error", kNoTerminal},
      {client::ConnType::DefaultConn, false, "1.0.0", "Linux", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.platform + " kind " + std::to_string(int(c.kind)));
    Boxes boxes;
    auto session = boxes.session(c.kind);
    message::PeerInfo pi;
    pi.version = c.version;
    pi.platform = c.platform;
    PeerFacts facts;
    facts.camera_supported = c.kind == client::ConnType::ViewCamera && c.supported;
    facts.terminal_supported = c.kind == client::ConnType::Terminal && c.supported;
    EXPECT_EQ(client::session::check_feature_gates(session, facts, pi), c.title == nullptr);
    if (c.title == nullptr) {
      EXPECT_TRUE(boxes.seen.empty());
    } else {
      ASSERT_EQ(boxes.seen.size(), 1u);
      EXPECT_EQ(boxes.seen[0].value("type", ""), "error");
      EXPECT_EQ(boxes.seen[0].value("title", ""), c.title);
      EXPECT_EQ(boxes.seen[0].value("text", ""), c.text);
    }
  }
}

// Each PeerInfo overwrites the facts; additions that are not a JSON object keep them.
TEST(PeerFacts, PlatformAdditions) {
  struct Case {
    const char* additions;
    bool is_installed;
    const char* idd_impl;
    bool camera;
  };
  const Case cases[] = {
      {"{}", false, "", false},
      {"", true, "idd_a", true},
      {"null", true, "idd_a", true},
      {"[1]", true, "idd_a", true},
      {R"({"is_installed":"true","idd_impl":3,"support_view_camera":true})", false, "", true},
      {R"({"is_installed":true,"idd_impl":"idd_b"})", true, "idd_b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.additions);
    PeerFacts facts{"Windows", true, true, "idd_a", true};
    message::PeerInfo pi;
    pi.platform = "Linux";
    pi.platform_additions = c.additions;
    client::session::note_peer_info(facts, pi);
    EXPECT_EQ(facts.platform, "Linux");
    EXPECT_TRUE(facts.terminal_supported) << "no features: the old value stays";
    EXPECT_EQ(facts.is_installed, c.is_installed);
    EXPECT_EQ(facts.idd_impl, c.idd_impl);
    EXPECT_EQ(facts.camera_supported, c.camera);
  }
  PeerFacts facts;
  message::PeerInfo pi;
  pi.features.mut().terminal = true;
  client::session::note_peer_info(facts, pi);
  EXPECT_TRUE(facts.terminal_supported);
}

TEST(Permission, NumbersWithoutAPermissionGiveNone) {
  using P = message::PermissionInfo::Permission;
  EXPECT_EQ(client::session::permission_from_i32(0), P::Keyboard);
  EXPECT_EQ(client::session::permission_from_i32(6), P::Recording);
  EXPECT_EQ(client::session::permission_from_i32(8), P::PrivacyMode);
  for (int32_t n : {1, 9, -1}) EXPECT_FALSE(client::session::permission_from_i32(n).has_value()) << n;
}

// The effective state is wish and permission; only changes are reported, and a
// withdrawn permission also clears the wish.
TEST_F(Gates, RecordingStateChanges) {
  auto cfg = std::make_shared<client::SessionConfigCell>();
  auto set = [&](bool wish, bool allowed) {
    cfg->write([&](client::SessionConfig& c) {
      c.recording_requested = wish;
      c.recording_allowed = allowed;
      return 0;
    });
  };
  bool last = false;
  set(false, true);
  EXPECT_EQ(client::session::recording_state_change(cfg, last), std::nullopt);
  set(true, true);
  EXPECT_EQ(client::session::recording_state_change(cfg, last), std::optional(true));
  EXPECT_EQ(client::session::recording_state_change(cfg, last), std::nullopt);
  set(true, false);
  EXPECT_EQ(client::session::recording_state_change(cfg, last), std::optional(false));
  EXPECT_FALSE(cfg->read([](const client::SessionConfig& c) { return c.recording_requested; }));
  set(false, true);
  EXPECT_EQ(client::session::recording_state_change(cfg, last), std::nullopt);
}

}  // namespace
