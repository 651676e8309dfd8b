// Incoming connections in one process: the test controlling peer against the
// handshake and the connection behind a loopback listener, with the connection
// clock moved forward to reach limits of minutes without waiting for them.

#include "server/connection/connection.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "device_fixture.h"
#include "incoming/incoming.h"
#include "incoming/unauthenticated.h"
#include "server/core/registries.h"
#include "temp_home.h"
#include "test_peer.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"
#include "wyqs_http/sync.h"

namespace {

using namespace std::chrono_literals;
using wyq_common::config::Config;
using Json = nlohmann::json;
using asio::ip::tcp;

using test::Device;
using test::hex;

TEST_F(Device, SilentPeerEndsAtThirtySecondsAndItsEntriesGo) {
  incoming::ConnClock::advance({});
  wyq_common::log::Capture logs;
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash")["ev"], "msg");
  ASSERT_TRUE(probe_seen(peer));
  EXPECT_EQ(alive(), 1u);

  incoming::ConnClock::advance(29s);
  EXPECT_EQ(peer.expect("eof", 0.5)["ev"], "timeout");
  incoming::ConnClock::advance(1s);
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(logs.count_containing("Connection closed: Timeout"), 1u);
  EXPECT_EQ(logs.count_containing("connection loop exited"), 1u);
  EXPECT_EQ(alive(), 0u);
  EXPECT_EQ(incoming::unauthenticated_total(), 0u);
}

// Probes come and stay unanswered; the challenge is the last the server hears.
TEST_F(Device, APeerSilentAfterTheHandshakeIsClosedAfterThirtySeconds) {
  using incoming::ConnClock;
  incoming::ConnClock::advance({});
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1)["secured"], true);
  ASSERT_EQ(peer.expect("hash")["ev"], "msg");
  const auto hash_at = incoming::ConnClock::now();
  ASSERT_TRUE(probe_seen(peer));
  incoming::ConnClock::advance(
      std::max(incoming::ConnClock::duration::zero(), 29s - (incoming::ConnClock::now() - hash_at)));
  const auto ends = advance_until_ended(1, hash_at + 40s);
  ASSERT_EQ(ends.size(), 1u) << "still open 40 s after the challenge";
  const double after = std::chrono::duration<double>(ends[0] - hash_at).count();
  RecordProperty("silent_peer_closed_after_s", std::to_string(after));
  EXPECT_GT(after, 29.5);
  EXPECT_LT(after, 32.0);
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");
}

// Sixteen streams from one address that never answer their SignedId fill the
// address's share of the table; each gives it up when the handshake's 18 s, counted
// from its SignedId, are over.
TEST_F(Device, ASilentStreamGivesUpItsPlaceWhenTheHandshakeTimesOut) {
  using incoming::ConnClock;
  incoming::ConnClock::advance({});
  test::TestPeer peer;
  std::vector<incoming::ConnClock::time_point> signed_at;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_EQ(connect(peer, name, "127.0.0.3")["ev"], "connected");
    const Json id = peer.signed_id(5, name);
    ASSERT_EQ(id["ev"], "signed_id") << id.dump();
    signed_at.push_back(incoming::ConnClock::now());
  }
  ASSERT_EQ(connect(peer, "s16", "127.0.0.3")["ev"], "connected");
  const Json refused = peer.expect("eof", 5, "s16");
  EXPECT_EQ(refused["ev"], "eof") << refused.dump();
  EXPECT_EQ(refused.value("frames", -1), 0);
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(wait_ended(1)[0], "too many unauthenticated connections from 127.0.0.3");

  incoming::ConnClock::advance(
      std::max(incoming::ConnClock::duration::zero(), 17s - (incoming::ConnClock::now() - signed_at[0])));
  // Small steps: an end is seen some real milliseconds after its deadline, and
  // the clock must not run far ahead meanwhile on a busy machine.
  const auto ends = advance_until_ended(17, signed_at.back() + 25s, 25ms);
  ASSERT_EQ(ends.size(), 17u) << "not every stream timed out";
  for (size_t i = 0; i < 16; ++i) {
    // The streams end in the order of their SignedIds.
    const double after = std::chrono::duration<double>(ends[i + 1] - signed_at[i]).count();
    if (i == 0) RecordProperty("silent_stream_closed_after_s", std::to_string(after));
    EXPECT_GT(after, 17.5) << i;
    EXPECT_LT(after, 19.5) << i;
    EXPECT_EQ(peer.expect("eof", 5, "s" + std::to_string(i))["ev"], "eof") << i;
  }
  const auto errors = wait_ended(17);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "deadline has elapsed"), 16) << Json(errors).dump();
  ASSERT_EQ(connect(peer, "again", "127.0.0.3")["ev"], "connected");
  EXPECT_EQ(peer.signed_id(5, "again")["ev"], "signed_id");
}

TEST_F(Device, PeerThatAnswersProbesButNeverLogsInEndsAtThreeMinutes) {
  incoming::ConnClock::advance({});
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
    incoming::ConnClock::advance(10s);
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
  incoming::ConnClock::advance(10s);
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
  EXPECT_EQ(incoming::unauthenticated_total(), 0u);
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
    EXPECT_EQ(incoming::unauthenticated_total(), 0u);
  }
}

TEST_F(Device, EvictedSessionInItsLoopEndsWithTimeoutAndFreesItsPlace) {
  wyq_common::log::Capture logs;
  test::TestPeer peer;
  ASSERT_EQ(connect(peer, "oldest", "127.0.0.1")["ev"], "connected");
  ASSERT_EQ(peer.handshake(1, "sealed", "oldest")["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash", 5, "oldest")["ev"], "msg");
  // Every stream answers its handshake: a newcomer evicts a silent stream first,
  // and only with none left the oldest session in its loop.
  for (int i = 2; i <= 64; ++i) {
    const auto name = std::to_string(i);
    ASSERT_EQ(connect(peer, name, "127.0.0." + name)["ev"], "connected");
    ASSERT_EQ(peer.handshake(1, "sealed", name)["ev"], "signed_id") << name;
    ASSERT_EQ(peer.expect("hash", 5, name)["ev"], "msg") << name;
  }
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
  // The newcomer takes the oldest session's place.
  ASSERT_EQ(connect(peer, "late", "127.0.0.65")["ev"], "connected");
  EXPECT_EQ(peer.signed_id(5, "late")["ev"], "signed_id");
  EXPECT_EQ(peer.expect("eof", 5, "oldest")["ev"], "eof");
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_EQ(logs.count_containing("Connection closed: Timeout"), 1u);
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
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
  EXPECT_EQ(incoming::unauthenticated_total(), 1u);

  peer.call({{"cmd", "login"}, {"password", "Correct-Horse-1"}});
  auto right = peer.expect("login_response");
  ASSERT_EQ(right["ev"], "msg");
  ASSERT_TRUE(right["msg"]["login_response"].contains("peer_info")) << right.dump();
  EXPECT_EQ(right["msg"]["login_response"]["peer_info"]["platform"], "Linux");
  EXPECT_EQ(incoming::unauthenticated_total(), 0u);
  {
    const auto authed = server::AUTHED_CONNS().get();
    ASSERT_EQ(authed.size(), 1u);
    EXPECT_EQ(authed[0].peer_id, "tester-id");
  }
  peer.close();
  ASSERT_EQ(wait_ended(1).size(), 1u);
  EXPECT_TRUE(server::AUTHED_CONNS().get().empty());
}

}  // namespace
