// What a session holds once its peer has logged in, in one process: the services
// it joins, the input poll, and how the end gives all of it back.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "device_fixture.h"
#include "eventually.h"
#include "fake_cm.h"
#include "ipc/server.h"
#include "platform/users.h"
#include "server/core/cm_channel.h"
#include "server/core/registries.h"
#include "server/core/server.h"
#include "server/input/input_service.h"
#include "server/terminal/terminal_service.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using test::eventually;

using namespace std::chrono_literals;
using test::Device;
using test::Json;
using wyq_common::config::Config;

constexpr const char* kPassword = "Correct-Horse-1";


class Session : public Device {
 protected:
  // A logged-in peer under `name`; its login response.
  Json log_in(test::TestPeer& peer, const std::string& name = "0", Json fields = Json::object()) {
    EXPECT_EQ(connect(peer, name)["ev"], "connected");
    EXPECT_EQ(peer.handshake(1, "sealed", name)["ev"], "signed_id");
    EXPECT_EQ(peer.expect("hash", 5, name)["ev"], "msg");
    fields["cmd"] = "login";
    fields["password"] = kPassword;
    fields["peer"] = name;
    fields["session_id"] = static_cast<int>(++sessions_);
    peer.call(fields);
    return peer.expect("login_response", 5, name);
  }
  static std::vector<server::ConnId> authed_ids() {
    return server::AUTHED_CONNS().with([](std::vector<server::AuthedConn>& entries) {
      std::vector<server::ConnId> ids;
      for (const auto& c : entries) ids.push_back(c.conn_id);
      return ids;
    });
  }
  bool subscribed_anywhere(server::ConnId id) const {
    for (const auto& name : server_->service_names()) {
      if (server_->is_subscribed(name, id)) return true;
    }
    return false;
  }
  int sessions_ = 0;
};

TEST_F(Session, RemoteSessionJoinsWhatItsPermissionsAllowAndItsEndReleasesAll) {
  test::ApiServer api(home());
  Config::set_option("api-server", api.base());
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  wyq_common::log::Capture logs;
  test::TestPeer peer;
  const Json response = log_in(peer);
  ASSERT_TRUE(response["msg"]["login_response"].contains("peer_info")) << response.dump();
  ASSERT_EQ(authed_ids().size(), 1u);
  const server::ConnId id = authed_ids()[0];

  // Keyboard, clipboard and audio are allowed by default; the cursor position and
  // the focused window only on the peer's request.
  ASSERT_TRUE(eventually([&] { return server_->is_subscribed("mouse_cursor", id); }));
  for (const char* joined : {"clipboard", "audio", "display"}) EXPECT_TRUE(server_->is_subscribed(joined, id)) << joined;
  for (const char* left : {"mouse_pos", "window_focus"}) EXPECT_FALSE(server_->is_subscribed(left, id)) << left;
  EXPECT_EQ(server_->connection_count(), 1u);
  EXPECT_TRUE(server::input_service::INPUT_POLL_RUNNING());

  peer.close();
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_FALSE(subscribed_anywhere(id));
  EXPECT_EQ(server_->connection_count(), 0u);
  EXPECT_FALSE(server::input_service::INPUT_POLL_RUNNING());
  EXPECT_TRUE(authed_ids().empty());
  // One close, however many ways the end was reached.
  EXPECT_EQ(logs.count_containing(fmt::format("#{} Connection closed", id)), 1u);
  EXPECT_EQ(logs.count(fmt::format("#{} connection loop exited", id)), 1u);
  bool closed_audit = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : api.requests()) {
      if (r.path == "/api/audit/conn" && Json::parse(r.body).value("action", "") == "close") closed_audit = true;
    }
    return closed_audit;
  }));
}

TEST_F(Session, InputPollStopsOnlyWithTheLastRemoteSession) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  test::TestPeer peer;
  ASSERT_TRUE(log_in(peer, "a")["msg"]["login_response"].contains("peer_info"));
  ASSERT_TRUE(log_in(peer, "b")["msg"]["login_response"].contains("peer_info"));
  ASSERT_TRUE(eventually([] { return server::input_service::INPUT_POLL_RUNNING().load(); }));

  peer.call({{"cmd", "close"}, {"peer", "a"}});
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_TRUE(server::input_service::INPUT_POLL_RUNNING()) << "another remote session still runs";
  peer.call({{"cmd", "close"}, {"peer", "b"}});
  ASSERT_EQ(wait_ended(2).size(), 2u);
  EXPECT_FALSE(server::input_service::INPUT_POLL_RUNNING());
}

TEST_F(Session, CameraViewIsToldTheKeyboardIsOffAndJoinsNoScreen) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  test::TestPeer peer;
  const Json response = log_in(peer, "0", {{"kind", "view_camera"}});
  ASSERT_TRUE(response["msg"]["login_response"].contains("peer_info")) << response.dump();
  // This machine has no camera: an empty list, not an error.
  EXPECT_FALSE(response["msg"]["login_response"]["peer_info"].contains("displays"));
  const Json permission = peer.expect("misc");
  ASSERT_EQ(permission["ev"], "msg") << permission.dump();
  const Json info = permission["msg"]["misc"].value("permission_info", Json::object());
  EXPECT_EQ(info.value("permission", "Keyboard"), "Keyboard") << permission.dump();
  EXPECT_FALSE(info.value("enabled", false));
  EXPECT_TRUE(permission["msg"]["misc"].contains("permission_info")) << permission.dump();
  const server::ConnId id = authed_ids().at(0);
  EXPECT_TRUE(eventually([&] { return server_->connection_count() == 1; }));
  for (const auto& name : server_->service_names()) {
    if (name.starts_with("monitor")) {
      EXPECT_FALSE(server_->is_subscribed(name, id)) << name;
    }
  }
}

TEST_F(Session, AFullTerminalRegistryRefusesTheNewTerminalWithItsReason) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  Config::set_option("enable-terminal", "Y");
  // A root test process runs terminals as the desktop user: it gets an ordinary one.
  platform::set_active_username_source([] { return std::string("nobody"); });
  struct RestoreUserSource {
    ~RestoreUserSource() { platform::set_active_username_source(nullptr); }
  } restore;
  server::terminal_service::clear_for_test();
  for (size_t i = 0; i < server::terminal_service::MAX_TERMINAL_SERVICES; ++i) {
    ASSERT_TRUE(server::terminal_service::attach_service(fmt::format("ts_fill_{}", i), false));
  }
  test::TestPeer peer;
  const Json response = log_in(peer, "0", {{"kind", "terminal"}, {"fields", {{"service_id", "ts_one_more"}}}});
  ASSERT_TRUE(response["msg"]["login_response"].contains("peer_info")) << response.dump();
  const Json refusal = peer.expect("terminal_response");
  ASSERT_EQ(refusal["ev"], "msg") << refusal.dump();
  EXPECT_EQ(refusal["msg"]["terminal_response"]["error"]["message"], "Maximum number of terminal services (100) reached");
  EXPECT_EQ(server::terminal_service::session_count(), server::terminal_service::MAX_TERMINAL_SERVICES);
  EXPECT_FALSE(server::terminal_service::get_service("ts_one_more"));
  server::terminal_service::clear_for_test();
}

// The listing of the requested folder goes to the connection manager; a folder
// that does not exist is asked for as the empty path.
TEST_F(Session, FileTransferAsksTheManagerForItsFolder) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  const std::string saved_app = wyq_common::config::get_app_name();
  wyq_common::config::set_app_name("PtSess" + std::to_string(::getpid()));
  const std::string dir = ipc::socket_dir(::geteuid(), server::kCmPostfix);
  {
    test::FakeCm cm(dir + "/ipc_cm");
    const std::string folder = home();
    const struct {
      std::string asked, expected;
    } cases[] = {{folder, folder}, {folder + "/not-there", ""}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.asked);
      test::TestPeer peer;
      const Json response = log_in(peer, "0", {{"kind", "file_transfer"}, {"fields", {{"dir", c.asked}}}});
      ASSERT_TRUE(response["msg"]["login_response"].contains("peer_info")) << response.dump();
      const Json read_dir = cm.wait([](const Json& e) { return e.value("ev", "") == "data" && e.dump().find("ReadDir") != std::string::npos; });
      ASSERT_EQ(read_dir.value("ev", ""), "data") << read_dir.dump();
      EXPECT_NE(read_dir.dump().find("\"dir\":\"" + c.expected + "\""), std::string::npos) << read_dir.dump();
      peer.close();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  wyq_common::config::set_app_name(saved_app);
}

}  // namespace
