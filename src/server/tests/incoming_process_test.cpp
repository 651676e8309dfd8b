// Incoming streams of the built `--server`, seen from the test controlling peer:
// the signed handshake on the direct listener and through the relay, how each
// bad answer ends, the limits of streams that have not logged in and the frame cap
// before login. The time-outs of silent streams and peers are in
// connection_test.cpp, on the connections' clock.
//
// Each server runs in its own box (HOME and /tmp), so these tests need root.

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"
#include "test_peer.h"

namespace {

using namespace std::chrono_literals;
using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kDeviceId = "123456789";

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

class IncomingProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
  }

  // A server with its direct listener on a free port and a known device key; it
  // registers at its own rendezvous test server, so nothing leaves the machine.
  void start_direct() {
    port_ = test::HeldTcpPort();
    box_.seed_device(kDeviceId);
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }

  // A connection from `source`; the peer checks the signature with the key in the
  // device's configuration file.
  Json connect(TestPeer& peer, const std::string& name, const std::string& source = "127.0.0.1") {
    return peer.connect("127.0.0.1", port_.port(),
                        {{"source", source}, {"device_config", box_.config_file().string()}}, name);
  }

  // Connected and handed its SignedId: the stream has been admitted.
  void admitted(TestPeer& peer, const std::string& name, const std::string& source) {
    ASSERT_EQ(connect(peer, name, source)["ev"], "connected") << name;
    const Json id = peer.signed_id(5, name);
    ASSERT_EQ(id["ev"], "signed_id") << name << ": " << id.dump() << box_.log_text();
  }

  // Accepted by the listener and closed before any frame.
  void refused(TestPeer& peer, const std::string& name, const std::string& source) {
    ASSERT_EQ(connect(peer, name, source)["ev"], "connected") << name;
    const Json end = peer.expect("eof", 5, name);
    EXPECT_EQ(end["ev"], "eof") << name << ": " << end.dump();
    EXPECT_EQ(end.value("frames", -1), 0) << name;
  }

  RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(IncomingProcess, SignsItsIdentityThenSealsTheChallengeWithEitherKeyExchange) {
  start_direct();
  TestPeer peer;
  for (int kx : {0, 1}) {
    SCOPED_TRACE("kx " + std::to_string(kx));
    const std::string name = "kx" + std::to_string(kx);
    ASSERT_EQ(connect(peer, name)["ev"], "connected");
    const Json id = peer.handshake(kx, "sealed", name);
    ASSERT_EQ(id["ev"], "signed_id") << id.dump() << box_.log_text();
    EXPECT_EQ(id["frames"], 1);
    EXPECT_EQ(id["verified"], true);
    EXPECT_EQ(id["signature_len"], 64);
    EXPECT_EQ(id["identity"]["id"], kDeviceId);
    EXPECT_EQ(id["identity"]["pk"].get<std::string>().size(), 64u);
    EXPECT_EQ(id["identity"]["kx_version"], 1);
    EXPECT_EQ(id["identity"]["dtls_fingerprint"], "");
    EXPECT_EQ(id["secured"], true);

    const Json hash = peer.expect("hash", 5, name);
    ASSERT_EQ(hash["ev"], "msg") << hash.dump() << box_.log_text();
    EXPECT_EQ(hash["skipped"], Json::array());
    const std::string challenge = hash["msg"]["hash"].value("challenge", "");
    EXPECT_TRUE(std::regex_match(challenge, std::regex("^[2-9a-km-np-z]{6}$"))) << challenge;
  }
}

TEST_F(IncomingProcess, EachBadAnswerToTheSignedIdEndsAsItShould) {
  struct Case {
    const char* what;
    int kx;
    const char* variant;
    const char* log;
    bool continues_unencrypted;
  };
  const Case cases[] = {
      {"version 2", 2, "sealed", "Handshake failed: key exchange version 2 not offered, 1 was", false},
      {"31-byte public key", 1, "short-asymmetric", "Handshake failed: invalid public sign key length from peer",
       false},
      {"not a message", 1, "not-a-message", "Handshake failed: invalid message format", false},
      {"altered sealed key", 1, "bad-box", "Handshake failed: box decryption failure", false},
      {"16-byte session key", 1, "short-key", "Handshake failed: invalid secret key length from peer", false},
      {"no public key", 1, "empty", "Force to update pk", true},
      {"another message", 1, "other-message", "Handshake failed: invalid message type", true},
  };
  start_direct();
  TestPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(connect(peer, c.what)["ev"], "connected");
    const Json id = peer.handshake(c.kx, c.variant, c.what);
    ASSERT_EQ(id["ev"], "signed_id") << id.dump();
    EXPECT_EQ(id["secured"], false);
    if (c.continues_unencrypted) {
      const Json hash = peer.expect("hash", 5, c.what);
      EXPECT_EQ(hash["ev"], "msg") << hash.dump() << box_.log_text();
    } else {
      const Json end = peer.expect("eof", 5, c.what);
      EXPECT_EQ(end["ev"], "eof") << end.dump();
      EXPECT_EQ(end.value("frames", -1), 1);
    }
    EXPECT_TRUE(box_.wait_log(c.log, 5s)) << box_.log_text();
    peer.close(c.what);
  }
}

TEST_F(IncomingProcess, SixteenPendingFromOneAddressAndTheSeventeenthIsRefused) {
  start_direct();
  TestPeer peer;
  for (int i = 0; i < 16; ++i) ASSERT_NO_FATAL_FAILURE(admitted(peer, "a" + std::to_string(i), loopback(1)));
  refused(peer, "a16", loopback(1));
  EXPECT_TRUE(box_.wait_log("too many unauthenticated connections from 127.0.0.1", 5s)) << box_.log_text();
  // Another address still has room.
  ASSERT_NO_FATAL_FAILURE(admitted(peer, "b", loopback(2)));
}

TEST_F(IncomingProcess, AFullTableGivesTheOldestPlaceToTheNextAddress) {
  start_direct();
  TestPeer peer;
  for (int n = 2; n <= 65; ++n) ASSERT_NO_FATAL_FAILURE(admitted(peer, loopback(n), loopback(n)));
  ASSERT_NO_FATAL_FAILURE(admitted(peer, loopback(66), loopback(66)));

  const Json oldest = peer.expect("eof", 5, loopback(2));
  EXPECT_EQ(oldest["ev"], "eof") << oldest.dump();
  // Logged once the evicted stream's set-up has ended.
  ASSERT_TRUE(box_.wait_log("evicted to make room for a newer unauthenticated connection", 5s)) << box_.log_text();
  // The evicted address waits before its next stream.
  refused(peer, "again", loopback(2));
  EXPECT_TRUE(box_.wait_log("unauthenticated connections from 127.0.0.2 are held off after an eviction", 5s))
      << box_.log_text();
  // Only the oldest went.
  EXPECT_EQ(peer.expect("eof", 0.3, loopback(3))["ev"], "timeout");
}

TEST_F(IncomingProcess, BeforeLoginAFrameAtTheCapIsSkippedAndOneAboveItEndsTheStream) {
  struct Case {
    int size;
    bool stays;
  };
  start_direct();
  TestPeer peer;
  for (const Case c : {Case{131072, true}, Case{131073, false}}) {
    const std::string name = std::to_string(c.size);
    SCOPED_TRACE(name);
    ASSERT_EQ(connect(peer, name)["ev"], "connected");
    ASSERT_EQ(peer.handshake(1, "sealed", name)["secured"], true);
    ASSERT_EQ(peer.expect("hash", 5, name)["ev"], "msg") << box_.log_text();
    // The first probe comes at once; the next only once this one is answered.
    const Json probe = peer.expect("test_delay", 5, name);
    ASSERT_EQ(probe["ev"], "msg") << probe.dump();
    ASSERT_EQ(peer.call({{"cmd", "send_raw"}, {"size", c.size}, {"peer", name}})["ev"], "sent");
    if (c.stays) {
      ASSERT_EQ(peer.send(probe["msg"], name)["ev"], "sent");
      const Json next = peer.expect("test_delay", 5, name);
      EXPECT_EQ(next["ev"], "msg") << next.dump() << box_.log_text();
    } else {
      const Json end = peer.expect("eof", 5, name);
      EXPECT_EQ(end["ev"], "eof") << end.dump();
    }
    peer.close(name);
  }
}

TEST_F(IncomingProcess, ARelayRequestPushedByTheRendezvousServerLeadsToTheChallenge) {
  // The device answers on a plain connection, without a key exchange.
  RendezvousTestServer rv({"--kx", "none", "--commands"});
  box_.set_options({{"custom-rendezvous-server", rv.host()}, {"key", rv.key()}});
  box_.start();
  const auto registered = rv.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 10s);
  ASSERT_EQ(registered.size(), 1u) << box_.log_text();
  const std::string device_id = registered[0]["id"];
  const std::string device_pk = registered[0]["pk"];

  const int relay_port = rv.port() + 1;
  rv.command({{"cmd", "request_relay"},
              {"id", device_id},
              {"uuid", "relay-1"},
              {"relay_server", "127.0.0.1:" + std::to_string(relay_port)},
              {"socket_addr", "127.0.0.1:40000"}});
  ASSERT_EQ(rv.wait_for(RendezvousTestServer::is("pushed"), 1, 10s).size(), 1u);
  const auto answered = rv.wait_for(RendezvousTestServer::is("tcp", "relay_response"), 1, 10s);
  EXPECT_EQ(answered.size(), 1u) << box_.log_text();
  const auto joined = rv.wait_for(RendezvousTestServer::is("relay"), 1, 10s);
  ASSERT_EQ(joined.size(), 1u) << box_.log_text();
  EXPECT_EQ(joined[0]["uuid"], "relay-1");
  EXPECT_EQ(joined[0]["licence_key"], rv.key());

  TestPeer peer;
  const Json c = peer.connect("127.0.0.1", relay_port, {{"relay_uuid", "relay-1"}, {"device_pk", device_pk}});
  ASSERT_EQ(c["ev"], "connected");
  const Json id = peer.handshake(1);
  ASSERT_EQ(id["ev"], "signed_id") << id.dump() << box_.log_text();
  EXPECT_EQ(id["verified"], true);
  EXPECT_EQ(id["identity"]["id"], device_id);
  EXPECT_EQ(id["secured"], true);
  const Json hash = peer.expect("hash");
  EXPECT_EQ(hash["ev"], "msg") << hash.dump() << box_.log_text();
}

}  // namespace
