// The attempt through the rendezvous server: the request as sent, the answers'
// texts, the schedule of a silent server, the punch time-out, and the WebRTC
// offer's signalling (secured, its answer and candidates, closed when unused).

#include "client/connect/rendezvous_request.h"

#include <chrono>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "client/connect/connect.h"
#include "fake_offer.h"
#include "rendezvous.pb.h"
#include "rendezvous_test_server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

namespace {

using namespace std::chrono_literals;
using client::PunchTimeoutInputs;
using rendezvous::NatType;
using test::RendezvousTestServer;

TEST(PunchTimeout, FromBothNatTypes) {
  struct Case {
    const char* name;
    PunchTimeoutInputs in;
    uint64_t ms;
  } cases[] = {
      {"local, unknown peer", {.is_local = true, .peer_nat = NatType::UNKNOWN_NAT, .elapsed_ms = 5000}, 1000},
      {"symmetric peer", {.peer_nat = NatType::SYMMETRIC, .elapsed_ms = 5000}, 1000},
      {"no relay server", {.peer_nat = NatType::UNKNOWN_NAT, .relay_server_empty = true, .elapsed_ms = 10}, 18000},
      {"unknown, 120 ms, raised to the floor", {.peer_nat = NatType::UNKNOWN_NAT, .elapsed_ms = 120}, 1000},
      {"unknown, 400 ms", {.peer_nat = NatType::UNKNOWN_NAT, .elapsed_ms = 400}, 2400},
      {"unknown, 400 ms, failures", {.peer_nat = NatType::UNKNOWN_NAT, .elapsed_ms = 400, .direct_failures = 1}, 1200},
      {"both asymmetric", {.peer_nat = NatType::ASYMMETRIC, .own_nat = NatType::ASYMMETRIC, .elapsed_ms = 400}, 18000},
      {"both asymmetric, failures",
       {.peer_nat = NatType::ASYMMETRIC, .own_nat = NatType::ASYMMETRIC, .elapsed_ms = 400, .direct_failures = 1},
       2400},
      {"both asymmetric, failures, floor",
       {.peer_nat = NatType::ASYMMETRIC, .own_nat = NatType::ASYMMETRIC, .elapsed_ms = 50, .direct_failures = 1},
       1000},
      {"asymmetric peer, symmetric here", {.peer_nat = NatType::ASYMMETRIC, .own_nat = NatType::SYMMETRIC,
                                           .elapsed_ms = 4000}, 1000},
      {"asymmetric peer, unknown here",
       {.peer_nat = NatType::ASYMMETRIC, .own_nat = NatType::UNKNOWN_NAT, .elapsed_ms = 400, .direct_failures = 2},
       1200},
  };
  for (const auto& c : cases) EXPECT_EQ(client::punch_timeout_ms(c.in), c.ms) << c.name;
}

TEST(TransportList, OrderAndRelayWhenNone) {
  EXPECT_EQ(client::transport_list(true, true, true, false), "UDP+TCP+IPv6");
  EXPECT_EQ(client::transport_list(false, false, true, true), "IPv6+WebRTC");
  EXPECT_EQ(client::transport_list(false, false, false, false), "Relay");
}

TEST(NatTestWait, BudgetFromTheConnectTime) {
  EXPECT_EQ(client::nat_test_wait_budget_ms(40), 400u);
  EXPECT_EQ(client::nat_test_wait_budget_ms(100), 50u);
  EXPECT_EQ(client::nat_test_wait_budget_ms(3000), 1500u);
}

TEST(PunchRequest, FieldsAsAStockDecoderReadsThem) {
  struct Case {
    bool request_relay;
    int32_t own_nat;
    int expect_nat;
  } cases[] = {{false, 1, 1}, {false, 7, 0}, {true, 1, 2}, {true, 0, 2}};
  for (const auto& c : cases) {
    client::PunchRequestInputs in{.peer_id = "123456789",
                                  .key = "licence",
                                  .token = "tok",
                                  .conn_type = client::ConnType::FileTransfer,
                                  .request_relay = c.request_relay,
                                  .own_nat_type = c.own_nat,
                                  .udp_port = 40000,
                                  .ipv6_addr = {1, 2, 3},
                                  .webrtc_offer = {}};
    const auto bytes = client::build_punch_hole_request(in).write_to_bytes();
    wyq::PunchHoleRequest r;
    ASSERT_TRUE(r.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(r.id(), "123456789");
    EXPECT_EQ(static_cast<int>(r.nat_type()), c.expect_nat) << c.own_nat;
    EXPECT_EQ(r.licence_key(), "licence");
    EXPECT_EQ(static_cast<int>(r.conn_type()), 1);
    EXPECT_EQ(r.token(), "tok");
    EXPECT_EQ(r.version(), "1.5.1");
    EXPECT_EQ(r.udp_port(), 40000);
    EXPECT_EQ(r.force_relay(), c.request_relay);
    EXPECT_EQ(r.upnp_port(), 0);
    EXPECT_EQ(r.socket_addr_v6(), std::string("\x01\x02\x03", 3));
    EXPECT_TRUE(r.switch_code().empty());
    EXPECT_TRUE(r.webrtc_sdp_offer().empty());
  }
}

// ---- against the rendezvous test server ----

struct NoUi : client::session::SessionUiHandler {
  void show_msgbox(std::string_view, std::string_view, std::string_view) override {}
  void show_peer_info(const message::PeerInfo&) override {}
  void hide_waiting() override {}
  void show_connected(client::ConnType) override {}
  void show_display_switch(const message::SwitchDisplay&) override {}
  void show_chat_message(std::string_view) override {}
  void notify_switched_back(std::string_view) override {}
  void notify_first_frame() override {}
  nlohmann::json end_event() const override { return {}; }
  void emit(nlohmann::json) override {}
};

class RendezvousRequest : public test::TempHome {
 protected:
  // A session whose other server is the test server, so that nothing asks the service.
  static client::session::Session session_for(const RendezvousTestServer& server, std::string key,
                                                   bool request_relay = false) {
    auto s = client::session::Session::create(std::make_shared<NoUi>(), "123456789",
                                                   client::ConnType::DefaultConn, std::nullopt, std::nullopt,
                                                   std::nullopt);
    s.config()->write([&](client::SessionConfig& c) {
      c.other_server = client::OtherServer{.real_id = "123456789", .server = server.host(), .key = std::move(key)};
      c.request_relay = request_relay;
      return 0;
    });
    return s;
  }

  static client::Result<client::ConnectionRecord> start(const client::session::Session& s) {
    asio::io_context io;
    return test::run(io, client::Client::start("123456789", "", "", client::ConnType::DefaultConn, s));
  }

  // The attempt with a scripted offer, against `server`.
  static client::Result<client::ConnectionRecord> offer_attempt(const RendezvousTestServer& server,
                                                                std::shared_ptr<test::Script> s) {
    asio::io_context io;
    client::RendezvousInputs in;
    in.peer_id = "123456789";
    in.key = server.key();
    in.server = server.host();
    in.server_flag = true;
    in.webrtc = test::owner_of(s, io);
    return test::run(io, client::Client::connect_via_rendezvous(std::move(in), session_for(server, server.key())));
  }
};

TEST_F(RendezvousRequest, RefusedPunchTexts) {
  struct Case {
    std::vector<std::string> options;
    const char* text;
  } cases[] = {
      {{"--punch-answer", "id_not_exist"}, "ID does not exist"},
      {{"--punch-answer", "offline"}, "Remote desktop is offline"},
      {{"--punch-answer", "license_mismatch"}, "Key mismatch"},
      {{"--punch-answer", "license_overuse"}, "Key overuse"},
      {{"--punch-answer", "1"}, "other punch hole failure"},
      {{"--punch-answer", "offline", "--other-failure", "Not allowed here"}, "Not allowed here"},
  };
  for (const auto& c : cases) {
    auto options = c.options;
    options.insert(options.end(), {"--kx", "none"});
    RendezvousTestServer server(options);
    auto r = start(session_for(server, "licence"));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST_F(RendezvousRequest, RequestOnTheWireCarriesKeyAndForcedRelay) {
  struct Case {
    bool request_relay;
    int nat_type;
  } cases[] = {{false, 1}, {true, 2}};
  for (const auto& c : cases) {
    wyq_common::config::Config::set_nat_type(1);
    RendezvousTestServer server({"--kx", "none", "--punch-answer", "offline"});
    (void)start(session_for(server, "licence", c.request_relay));
    auto got = server.wait_for(RendezvousTestServer::is("tcp", "punch_hole_request"), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "123456789");
    EXPECT_EQ(got[0]["licence_key"], "licence");
    EXPECT_EQ(got[0]["version"], "1.5.1");
    EXPECT_EQ(got[0]["force_relay"], c.request_relay);
    EXPECT_EQ(got[0]["nat_type"], c.nat_type);
    EXPECT_EQ(got[0]["token"], "");  // the other server's request has no token
  }
}

TEST_F(RendezvousRequest, SecuredConnectionWithKeyAndToken) {
  RendezvousTestServer server({"--punch-answer", "offline"});
  auto s = session_for(server, server.key());
  client::RendezvousInputs in;
  in.peer_id = "123456789";
  in.key = server.key();
  in.token = "tok";
  in.server = server.host();
  in.server_flag = true;
  asio::io_context io;
  auto r = test::run(io, client::Client::connect_via_rendezvous(std::move(in), s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Remote desktop is offline");
  auto got = server.wait_for(RendezvousTestServer::is("tcp", "punch_hole_request"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["encrypted"].get<bool>());
  EXPECT_EQ(got[0]["token"], "tok");
}

// A punched TCP road that the peer's side resets before its first frame (its own
// SYN meeting the connection ours opened) leaves the session to the relay.
TEST_F(RendezvousRequest, APunchedRoadResetBeforeTheFirstFrameFallsBackToTheRelay) {
  RendezvousTestServer server({"--punch-answer", "reset", "--refuse-reason", "Relay refused: quota"});
  auto r = start(session_for(server, server.key()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "TCP secure failed (Reset by the peer); relay fallback also failed: Relay refused: quota");
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("reset"), 1).size(), 1u);
  auto relay = server.wait_for(RendezvousTestServer::is("tcp", "request_relay"), 1);
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0]["id"], "123456789");
}

// Real time: the connect road takes no clock, so the tries at 0, 3 and 9 s and the end at 18 s are waited for.
TEST_F(RendezvousRequest, SilentServerGetsThreeRequestsThenTheFailure) {
  RendezvousTestServer server({"--kx", "none", "--punch-answer", "silent"});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = start(session_for(server, "licence"));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect via rendezvous server: Please try later");
  EXPECT_GT(took, 17.9);
  EXPECT_LT(took, 20.0);
  auto got = server.wait_for(RendezvousTestServer::is("tcp", "punch_hole_request"), 3);
  ASSERT_EQ(got.size(), 3u);
  const double first = got[0]["t"];
  EXPECT_NEAR(got[1]["t"].get<double>() - first, 3.0, 0.4);
  EXPECT_NEAR(got[2]["t"].get<double>() - first, 9.0, 0.4);
  for (auto& e : got) e.erase("t");
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
}

TEST_F(RendezvousRequest, TheOfferGoesOverTheSecuredConnectionAndIsClosedWithoutAnAnswer) {
  RendezvousTestServer server({"--punch-answer", "offline"});
  auto s = std::make_shared<test::Script>();
  auto r = offer_attempt(server, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Remote desktop is offline");
  auto got = server.wait_for(RendezvousTestServer::is("tcp", "punch_hole_request"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["encrypted"].get<bool>());
  EXPECT_EQ(got[0]["webrtc_sdp_offer"], "webrtc://offer");
  EXPECT_EQ(s->closes, 1);
}

TEST_F(RendezvousRequest, UnsecuredSignallingDropsTheOfferAndReconnects) {
  RendezvousTestServer server({"--kx", "wrong-key", "--punch-answer", "offline"});
  auto s = std::make_shared<test::Script>();
  auto r = offer_attempt(server, s);
  ASSERT_FALSE(r);
  auto got = server.wait_for(RendezvousTestServer::is("tcp", "punch_hole_request"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["webrtc_sdp_offer"], "");
  EXPECT_EQ(server.wait_for([](const nlohmann::json& e) { return e.value("ev", "") == "tcp_open"; }, 2).size(), 2u);
  EXPECT_EQ(s->closes, 1);
}

TEST_F(RendezvousRequest, TheAnswerTakesTheBufferedCandidatesAndTheRelayCarriesOurs) {
  RendezvousTestServer server({"--punch-answer", "canned", "--canned-answer", "webrtc://answer", "--canned-session-key",
                               test::kOfferKey, "--canned-candidates", "2"});
  auto s = std::make_shared<test::Script>();
  s->connected = client::make_error("WebRTC wait_connected timeout");
  auto r = offer_attempt(server, s);
  ASSERT_FALSE(r);
  // No relay server in the answer: nothing to fall back to.
  EXPECT_EQ(r.error().message, "Failed to make direct connection to remote desktop");
  EXPECT_EQ(s->answers, std::vector<std::string>{"webrtc://answer"});
  EXPECT_EQ(s->remote, (std::vector<std::string>{"canned-0", "canned-1"}));
  auto sent = server.wait_for(RendezvousTestServer::is("tcp", "ice_candidate"), 1);
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], "123456789");
  EXPECT_EQ(sent[0]["session_key"], test::kOfferKey);
  EXPECT_EQ(sent[0]["candidate"], "local-0");
  EXPECT_EQ(s->closes, 1);
}

}  // namespace
