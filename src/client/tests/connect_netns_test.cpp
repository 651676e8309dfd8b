// The built viewer reaching the built `--server` by its ID through the rendezvous
// test server, each party in its own network namespace, the two sites behind real
// NAT routers (tests/support/nat_topology.h). Needs root.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nat_box.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::RendezvousTestServer;
using test::Viewer;
using test_support::NatTopology;

constexpr const char* kPassword = "Perm-Pass-7qx";

class ConnectNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and nftables";
  }
  void TearDown() override {
    // A stopped server must run again before the box can end it.
    if (site_ && box_ && box_->pid() > 0) ::kill(box_->pid(), SIGCONT);
  }

  // The fixture on the WAN, the controlled side registered from site B.
  void start(NatTopology::Options nat, const std::string& display = "") {
    site_ = std::make_unique<test::NatSite>();
    test::NatSite::Options o;
    o.nat = nat;
    o.display = display;
    ASSERT_NO_FATAL_FAILURE(site_->start(o, kPassword));
    rv_ = &site_->rv();
    box_ = &site_->box();
  }

  std::unique_ptr<Viewer> viewer(const std::string& target) { return site_->viewer(target, kPassword); }

  // Logged in with the permanent password, so the controlled side's signed
  // identity came over the road.
  void expect_peer(Viewer& v) {
    const Json peer = v.wait_event("peer", 30s);
    ASSERT_FALSE(peer.is_null()) << v.seen_text() << "\nviewer log:\n"
                                 << v.log_text() << "\nserver log:\n"
                                 << box_->log_text();
    EXPECT_EQ(peer.value("platform", ""), "Linux") << peer.dump();
  }
  static bool logged_path(const Viewer& v, const std::string& path) { return test::NatSite::logged_path(v, path); }
  size_t punch_requests(bool force_relay) const {
    size_t n = 0;
    for (const auto& e : rv_->events()) {
      const std::string ev = e.value("ev", "");
      if ((ev == "tcp" || ev == "udp") && e.value("msg", "") == "punch_hole_request" &&
          e.value("force_relay", false) == force_relay) {
        ++n;
      }
    }
    return n;
  }

  std::unique_ptr<test::NatSite> site_;
  RendezvousTestServer* rv_ = nullptr;
  test::ServerBox* box_ = nullptr;
};

TEST_F(ConnectNetns, PortPreservingNatsOnBothSidesConnectDirectly) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto v = viewer(test::NatSite::kDeviceId);
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  EXPECT_TRUE(logged_path(*v, "UDP") || logged_path(*v, "TCP")) << v->log_text();
  EXPECT_TRUE(rv_->wait_for(RendezvousTestServer::is("relay_paired"), 1, 0ms).empty());
}

// Both routers track TCP sequence numbers: the controlled side's own connect must
// be under way when the viewer's SYN comes, or its listener's answer is dropped.
TEST_F(ConnectNetns, WithoutUdpPunchingTheTcpPunchMeetsThroughBothNats) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  Viewer::Setup setup = site_->viewer_setup();
  setup.local_options["enable-udp-punch"] = "N";
  // On a loaded machine the viewer's SYN can still beat the controlled side's
  // first connect now and then (that session falls back to the relay); a few
  // sessions are allowed, where before every one of them took the relay.
  bool tcp = false;
  std::string logs;
  int relayed = 0;
  for (int i = 0; i < 3 && !tcp; ++i) {
    auto v = site_->viewer(test::NatSite::kDeviceId, kPassword, setup);
    ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
    tcp = logged_path(*v, "TCP");
    logs += v->log_text();
    relayed += !tcp;
    EXPECT_TRUE(tcp || logged_path(*v, "Relay")) << v->log_text();
  }
  std::cout << "[ measured ] sessions that fell back to the relay: " << relayed << "\n";
  RecordProperty("relayed_sessions", relayed);
  EXPECT_TRUE(tcp) << logs << "\nserver log:\n" << box_->log_text();
  EXPECT_NE(box_->log_text().find("connected on the punch itself"), std::string::npos) << box_->log_text();
}

TEST_F(ConnectNetns, ARandomisingNatOnTheControlledSideFallsBackToTheRelay) {
  NatTopology::Options nat;
  nat.random_b = true;
  ASSERT_NO_FATAL_FAILURE(start(nat));
  auto v = viewer(test::NatSite::kDeviceId);
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  EXPECT_TRUE(logged_path(*v, "Relay")) << v->log_text();
  // Both racing attempts may reach the relay; the session keeps one.
  EXPECT_GE(rv_->wait_for(RendezvousTestServer::is("relay_paired"), 1, 5s).size(), 1u);
}

TEST_F(ConnectNetns, AForcedRelayMakesNoDirectAttempt) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto v = viewer(std::string(test::NatSite::kDeviceId) + "/r");
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  EXPECT_TRUE(logged_path(*v, "Relay")) << v->log_text();
  EXPECT_EQ(rv_->wait_for(RendezvousTestServer::is("relay_paired"), 1, 5s).size(), 1u);
  // The one punch request only asks for the relay; none asks for a punch.
  EXPECT_EQ(punch_requests(true), 1u);
  EXPECT_EQ(punch_requests(false), 0u);
}

// Frames still being decoded while the viewer ends must not touch its torn-down
// picture: each session shows the screen, then the program exits cleanly.
TEST_F(ConnectNetns, OverTheRelayTheScreenShowsAndTheViewerEndsCleanly) {
  test_support::Xvfb xvfb({"1280x720x24"}, {"-br"});
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  ASSERT_NO_FATAL_FAILURE(start({}, xvfb.display()));
  for (int i = 0; i < 3; ++i) {
    auto v = viewer(std::string(test::NatSite::kDeviceId) + "/r");
    ASSERT_FALSE(v->wait_event("tile", 30s).is_null()) << v->seen_text() << "\nviewer log:\n" << v->log_text();
    EXPECT_TRUE(logged_path(*v, "Relay")) << v->log_text();
    v->send({{"cmd", "close"}});
    EXPECT_EQ(v->wait(10s), 0) << "session " << i << "\n" << v->log_text();
  }
}

// Real time: the built viewer runs behind its own network namespace, and the
// reliable stream counts the peer's eight seconds of silence on its own clock.
TEST_F(ConnectNetns, APeerThatGoesSilentOverTheReliableStreamTimesOut) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto v = viewer(test::NatSite::kDeviceId);
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  if (!logged_path(*v, "UDP")) GTEST_SKIP() << "the session did not take the UDP path:\n" << v->log_text();
  ASSERT_EQ(::kill(box_->pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const Json box = v->wait_for(
      [](const Json& e) {
        return e.value("ev", "") == "msgbox" && e.value("type", "") == "error" &&
               e.value("title", "") == "Connection Error" && e.value("text", "") == "Timeout";
      },
      20s);
  const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  ::kill(box_->pid(), SIGCONT);
  ASSERT_FALSE(box.is_null()) << v->seen_text();
  EXPECT_GE(waited, 8.0);
  EXPECT_LE(waited, 10.0);
  EXPECT_NE(v->log_text().find("Peer stopped answering, reconnecting"), std::string::npos) << v->log_text();
}

}  // namespace
