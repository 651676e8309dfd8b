// Incoming connections in one process: the test controlling peer against the
// handshake and the connection behind a loopback listener, with the connection
// clock moved forward to reach limits of minutes without waiting for them.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/connection.h"
#include "server/incoming.h"
#include "server/registries.h"
#include "server/unauthenticated.h"
#include "api_fixture.h"
#include "temp_home.h"
#include "test_peer.h"
#include "wyq_common/config.h"
#include "wyq_common/log.h"
#include "wyq_common/stream.h"
#include "wyq_common/transport.h"

namespace {

using namespace std::chrono_literals;
using wyq_common::config::Config;
using Json = nlohmann::json;
using asio::ip::tcp;

std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A device whose listener hands every accepted stream to the handshake.
class Device : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Config::set_options({});
    server::install_connection_start();
    device_pk_ = hex(Config::get_key_pair().public_key);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    Config::set_options({});
    TempHome::TearDown();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto peer = socket.remote_endpoint();
      const auto local = socket.local_endpoint();
      wyq_common::FramedStream framed(std::make_unique<wyq_common::TcpTransport>(std::move(socket)), local);
      server::ControlData control;
      {
        std::lock_guard lock(mu_);
        control = control_;
      }
      asio::co_spawn(
          io_, server::create_tcp_connection(nullptr, wyq_common::Stream(std::move(framed)), peer, true, control),
          [this](std::exception_ptr, wyq_common::Result<void> r) {
            std::lock_guard lock(mu_);
            ended_.push_back(r ? std::string() : r.error().message);
            cv_.notify_all();
          });
    }
  }

  Json connect(test::TestPeer& peer, const std::string& name = "0", const std::string& source = "127.0.0.1") {
    return peer.connect("127.0.0.1", acceptor_.local_endpoint().port(),
                        {{"source", source}, {"device_pk", device_pk_}}, name);
  }
  // Waits until `n` streams have ended; their errors ("" for an ended session).
  std::vector<std::string> wait_ended(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_.size() >= n; });
    return ended_;
  }
  void set_control(server::ControlData c) {
    std::lock_guard lock(mu_);
    control_ = std::move(c);
  }
  static size_t alive() {
    auto& a = server::ALIVE_CONN_IDS();
    std::lock_guard lock(a.mu);
    return a.ids.size();
  }
  static std::optional<server::ConnId> only_alive() {
    auto& a = server::ALIVE_CONN_IDS();
    std::lock_guard lock(a.mu);
    if (a.ids.size() != 1) return std::nullopt;
    return a.ids.front();
  }
  static size_t with_permissions() {
    auto& c = server::CONTROL_PERMISSION_CONNS();
    std::lock_guard lock(c.mu);
    return c.entries.size();
  }
  // Waits for the connection loop's own probe, which shows the loop runs.
  static bool probe_seen(test::TestPeer& peer, const std::string& name = "0") {
    return peer.expect("test_delay", 5, name)["ev"] == "msg";
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
  std::string device_pk_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
  server::ControlData control_;
};

TEST_F(Device, SilentPeerEndsAtThirtySecondsAndItsEntriesGo) {
  server::ConnClock::advance({});
  wyq_common::log::Capture logs;
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash")["ev"], "msg");
  ASSERT_TRUE(probe_seen(peer));
  EXPECT_EQ(alive(), 1u);

  server::ConnClock::advance(29s);
  EXPECT_EQ(peer.expect("eof", 0.5)["ev"], "timeout");
  server::ConnClock::advance(1s);
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(logs.count_containing("Connection closed: Timeout"), 1u);
  EXPECT_EQ(logs.count_containing("connection loop exited"), 1u);
  EXPECT_EQ(alive(), 0u);
  EXPECT_EQ(server::unauthenticated_total(), 0u);
}

TEST_F(Device, PeerThatAnswersProbesButNeverLogsInEndsAtThreeMinutes) {
  server::ConnClock::advance({});
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(0)["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash")["ev"], "msg");
  ASSERT_TRUE(probe_seen(peer));
  peer.call({{"cmd", "auto_test_delay"}, {"on", true}});
  peer.send({{"test_delay", {{"time", 1}}}});  // answers the probe already seen
  // A new probe goes out only once the last answer arrived, so each one seen
  // means the server heard the peer within the step.
  for (int step = 1; step <= 17; ++step) {
    server::ConnClock::advance(10s);
    // The first probe came before the loop of steps.
    const size_t wanted = static_cast<size_t>(step) + 1;
    size_t seen = 0;
    for (int i = 0; i < 600 && seen < wanted; ++i) {
      seen = peer.call({{"cmd", "probes"}})["probes"].size();
      if (seen < wanted) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(seen, wanted) << "no probe at " << step * 10 << " s";
  }
  EXPECT_EQ(alive(), 1u);
  server::ConnClock::advance(10s);
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");
  EXPECT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(alive(), 0u);
}

TEST_F(Device, WhitelistRefusesWithTheTextAndLeavesNothingBehind) {
  Config::set_option("whitelist", "192.168.1.0/24");
  rendezvous::ControlPermissions scope;
  scope.permissions = 1;  // keyboard off
  set_control({scope, std::nullopt});
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  auto reply = peer.expect("login_response");
  ASSERT_EQ(reply["ev"], "msg");
  EXPECT_EQ(reply["msg"]["login_response"]["error"], "Your ip is blocked by the peer");
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(alive(), 0u);
  EXPECT_EQ(with_permissions(), 0u);
  EXPECT_EQ(server::unauthenticated_total(), 0u);
}

TEST_F(Device, ScopeThatSwitchesTheKeyboardOffIsAnnouncedAfterTheChallenge) {
  rendezvous::ControlPermissions scope;
  scope.permissions = 1;
  set_control({scope, std::nullopt});
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  auto hash = peer.expect("hash");
  ASSERT_EQ(hash["ev"], "msg");
  EXPECT_EQ(hash["msg"]["hash"]["challenge"].get<std::string>().size(), 6u);
  auto notice = peer.expect("misc");
  ASSERT_EQ(notice["ev"], "msg");
  ASSERT_TRUE(notice["msg"]["misc"].contains("permission_info"));
  EXPECT_EQ(notice["msg"]["misc"]["permission_info"].value("permission", "Keyboard"), "Keyboard");
  EXPECT_FALSE(notice["msg"]["misc"]["permission_info"].value("enabled", false));
  EXPECT_EQ(with_permissions(), 1u);
  peer.close();
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(with_permissions(), 0u);
  EXPECT_EQ(alive(), 0u);
}

TEST_F(Device, EntriesGoHoweverTheStreamEnds) {
  // Each stage ends one stream; afterwards no list holds anything of it.
  struct Stage {
    const char* name;
    std::function<void(test::TestPeer&)> run;
  };
  const Stage stages[] = {
      {"before the signed id is read", [](test::TestPeer& p) { p.close(); }},
      {"during the handshake",
       [](test::TestPeer& p) {
         p.signed_id();
         p.close();
       }},
      {"after the challenge",
       [](test::TestPeer& p) {
         p.handshake(1);
         p.expect("hash");
         p.close();
       }},
      {"with a refused key exchange", [](test::TestPeer& p) { p.handshake(2); }},
  };
  rendezvous::ControlPermissions scope;
  scope.permissions = 2;
  set_control({scope, std::nullopt});
  size_t ended = 0;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    test::TestPeer peer;
    ASSERT_EQ(connect(peer)["ev"], "connected");
    stage.run(peer);
    ASSERT_EQ(wait_ended(++ended).size(), ended);
    EXPECT_EQ(alive(), 0u);
    EXPECT_EQ(with_permissions(), 0u);
    EXPECT_EQ(server::unauthenticated_total(), 0u);
  }
}

TEST_F(Device, EvictedSessionInItsLoopEndsWithTimeoutAndFreesItsPlace) {
  wyq_common::log::Capture logs;
  test::TestPeer peer;
  ASSERT_EQ(connect(peer, "oldest", "127.0.0.1")["ev"], "connected");
  ASSERT_EQ(peer.handshake(1, "sealed", "oldest")["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash", 5, "oldest")["ev"], "msg");
  for (int i = 2; i <= 64; ++i) {
    const auto name = std::to_string(i);
    ASSERT_EQ(connect(peer, name, "127.0.0." + name)["ev"], "connected");
    ASSERT_EQ(peer.signed_id(5, name)["ev"], "signed_id") << name;
  }
  EXPECT_EQ(server::unauthenticated_total(), 64u);
  ASSERT_EQ(connect(peer, "late", "127.0.0.65")["ev"], "connected");
  EXPECT_EQ(peer.expect("eof", 5, "late")["ev"], "eof");
  EXPECT_EQ(peer.expect("eof", 5, "oldest")["ev"], "eof");
  auto ended = wait_ended(2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NE(std::find(ended.begin(), ended.end(), "too many unauthenticated connections from 127.0.0.65"),
            ended.end());
  EXPECT_EQ(logs.count_containing("Connection closed: Timeout"), 1u);
  ASSERT_EQ(connect(peer, "next", "127.0.0.66")["ev"], "connected");
  EXPECT_EQ(peer.signed_id(5, "next")["ev"], "signed_id");
}

TEST_F(Device, WebConsoleClosesOnlyTheListedSession) {
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash")["ev"], "msg");
  auto id = only_alive();
  ASSERT_TRUE(id);
  wyqs_http::sync::publish_signal({*id + 1000});
  EXPECT_EQ(peer.expect("eof", 0.5)["ev"], "timeout");
  EXPECT_EQ(alive(), 1u);
  wyqs_http::sync::publish_signal({*id});
  auto reason = peer.expect("misc");
  ASSERT_EQ(reason["ev"], "msg");
  EXPECT_EQ(reason["msg"]["misc"]["close_reason"], "Closed manually by web console");
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");
}

}  // namespace

namespace {

std::vector<Json> audit_bodies(const test::ApiServer& api, const std::string& path, size_t n) {
  std::vector<Json> out;
  for (int i = 0; i < 500; ++i) {
    out.clear();
    for (const auto& r : api.requests()) {
      if (r.path == path) out.push_back(Json::parse(r.body));
    }
    if (out.size() >= n) break;
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

TEST_F(Device, OpeningAndClosingAreAuditedAndARefusedAddressRaisesAnAlarm) {
  test::ApiServer api(home());
  Config::set_option("api-server", api.base());
  {
    test::TestPeer peer;
    ASSERT_EQ(connect(peer)["ev"], "connected");
    ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
    ASSERT_EQ(peer.expect("hash")["ev"], "msg");
    peer.close();
    ASSERT_EQ(wait_ended(1).size(), 1u);
  }
  auto conn = audit_bodies(api, "/api/audit/conn", 2);
  ASSERT_EQ(conn.size(), 2u);
  EXPECT_EQ(conn[0]["action"], "new");
  EXPECT_EQ(conn[0]["ip"], "127.0.0.1");
  EXPECT_EQ(conn[1]["action"], "close");
  for (const auto& body : conn) {
    EXPECT_EQ(body["id"], Config::get_id());
    EXPECT_EQ(body["session_id"], 0);
    EXPECT_EQ(body["nonce"].get<std::string>().size(), 36u);
  }
  EXPECT_NE(conn[0]["nonce"], conn[1]["nonce"]);

  Config::set_option("whitelist", "10.0.0.0/8");
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  auto alarms = audit_bodies(api, "/api/audit/alarm", 1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["typ"], 0);
  EXPECT_EQ(alarms[0]["info"], R"({"ip":"127.0.0.1"})");
}

}  // namespace

namespace {

TEST_F(Device, PasswordLoginTurnsTheStreamIntoAnAuthorisedSession) {
  ASSERT_TRUE(Config::set_permanent_password("Correct-Horse-1"));
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash")["ev"], "msg");
  peer.call({{"cmd", "login"}, {"password", "wrong"}});
  auto wrong = peer.expect("login_response");
  ASSERT_EQ(wrong["ev"], "msg");
  EXPECT_EQ(wrong["msg"]["login_response"]["error"], "Wrong Password");
  EXPECT_EQ(server::unauthenticated_total(), 1u);

  peer.call({{"cmd", "login"}, {"password", "Correct-Horse-1"}});
  auto right = peer.expect("login_response");
  ASSERT_EQ(right["ev"], "msg");
  ASSERT_TRUE(right["msg"]["login_response"].contains("peer_info")) << right.dump();
  EXPECT_EQ(right["msg"]["login_response"]["peer_info"]["platform"], "Linux");
  EXPECT_EQ(server::unauthenticated_total(), 0u);
  {
    auto& authed = server::AUTHED_CONNS();
    std::lock_guard lock(authed.mu);
    ASSERT_EQ(authed.entries.size(), 1u);
    EXPECT_EQ(authed.entries[0].peer_id, "tester-id");
  }
  peer.close();
  ASSERT_EQ(wait_ended(1).size(), 1u);
  auto& authed = server::AUTHED_CONNS();
  std::lock_guard lock(authed.mu);
  EXPECT_TRUE(authed.entries.empty());
}

}  // namespace
