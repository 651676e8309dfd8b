// A whole session over WebRTC between the built viewer and the built `--server`
// behind real NAT routers: the offer and answer through the rendezvous test
// server, the candidates trickled through it, STUN from a real server (coturn) on
// the WAN; every other road is switched off on the viewer. Also the controlled
// side's limit on answers in flight, and the viewer's way to the session relay
// when WebRTC cannot carry the session. Needs root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture_process.h"
#include "nat_box.h"
#include "scoped_env.h"
#include "viewer_box.h"
#include "vp9_stream.h"
#include "xclip.h"
#include "xvfb.h"

// Last: its X11 macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include "x_desk.h"
// clang-format on

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::NatTopology;

constexpr const char* kPassword = "Rtc-Pass-4kd";
constexpr auto kLimit = 40s;

bool udp_port_taken(const std::string& ns, const char* ip, uint16_t port) {
  const int fd = NatTopology::socket_in(ns, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Threads of `pid` named `name`.
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
}

class NatWebRtc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, nftables and private /tmp";
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    if (!test_support::Xclip::available()) GTEST_SKIP() << "xclip is not installed";
    if (::access("/usr/bin/xwd", X_OK) != 0) GTEST_SKIP() << "xwd is not installed";
    user_ = test::login_user();
    if (!user_) GTEST_SKIP() << "no ordinary user with a login shell";
    desk_ =
        std::make_unique<test_support::Xvfb>(std::vector<std::string>{"1280x720x24"}, std::vector<std::string>{"-br"});
    local_ = std::make_unique<test_support::Xvfb>();
    if (!desk_->ok() || !local_->ok()) GTEST_SKIP() << "no Xvfb";
  }

  // The topology with coturn on the WAN beside the rendezvous server, and the
  // controlled side answering offers.
  void start() {
    test::NatSite::Options o;
    o.display = desk_->display();
    o.uid = *user_;
    o.options = {{"enable-webrtc", "Y"}, {"ice-servers", ice_servers(turn_servers_)}};
    o.rendezvous_args = {"--commands"};
    // A relay nobody can reach: the forced relay's race is left to WebRTC.
    if (turn_servers_) {
      o.rendezvous_args.insert(o.rendezvous_args.end(),
                               {"--relay-server", std::string(NatTopology::kWanServer) + ":1"});
    }
    ASSERT_NO_FATAL_FAILURE(site_.prepare(o, kPassword));
    std::vector<std::string> turn = NatTopology::in(site_.topo().wan());
    for (const std::string& a :
         {std::string("/usr/bin/turnserver"), std::string("-n"),
          std::string("--listening-ip=") + NatTopology::kWanServer,
          std::string("--relay-ip=") + NatTopology::kWanServer, "--listening-port=" + std::to_string(kStunPort),
          std::string("--lt-cred-mech"), std::string("--user=pt:secret"), std::string("--realm=pt.test"),
          std::string("--no-tls"), std::string("--no-dtls"), std::string("--no-cli"), std::string("--no-stdout-log"),
          std::string("--log-file=/dev/null")}) {
      turn.push_back(a);
    }
    turn_ = std::make_unique<test::FixtureProcess>(turn, std::vector<std::string>{}, true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!udp_port_taken(site_.topo().wan(), NatTopology::kWanServer, kStunPort) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(udp_port_taken(site_.topo().wan(), NatTopology::kWanServer, kStunPort)) << "coturn did not start";
    ASSERT_NO_FATAL_FAILURE(site_.launch());
  }

  static std::string ice_servers(bool turn) {
    const std::string at = std::string(NatTopology::kWanServer) + ":" + std::to_string(kStunPort);
    return "stun:" + at + (turn ? ",turn://pt:secret@" + at : std::string());
  }

  // WebRTC and nothing else that could punch through.
  test::Viewer::Setup viewer_setup() const {
    test::Viewer::Setup setup = site_.viewer_setup();
    setup.env = {"DISPLAY=" + local_->display()};
    setup.options["ice-servers"] = ice_servers(turn_servers_ || viewer_turn_);
    // The WebRTC leg waits at least the fall-back delay: room for ICE on a loaded machine.
    setup.local_options = {{"enable-webrtc", "Y"},
                           {"enable-udp-punch", "N"},
                           {"enable-ipv6-punch", "N"},
                           {"enable-tcp-punch", "N"},
                           {"relay-fallback-delay", "15"}};
    return setup;
  }

  std::string logs(const test::Viewer& v) {
    return "\nviewer events: " + v.seen_text() + "\nviewer log:\n" + v.log_text() + "\nserver log:\n" +
           site_.box().log_text();
  }

  static constexpr uint16_t kStunPort = 3478;
  // Offers a peer never follows up, pushed to the device by the rendezvous server;
  // the device's answer to it (null when it made none), or a discarded value
  // when no answer came.
  Json answer_to(const std::string& to) {
    site_.rv().command({{"cmd", "punch_hole"}, {"id", test::NatSite::kDeviceId}, {"socket_addr", to}});
    auto got = site_.rv().wait_for(
        [to](const Json& e) { return e.value("ev", "") == "answered" && e.value("to", "") == to; }, 1, 20s);
    return got.empty() ? Json(Json::value_t::discarded) : got[0]["webrtc_answer"];
  }

  bool turn_servers_ = false;  // TURN as well as STUN, on both sides
  bool viewer_turn_ = false;   // TURN on the viewer's side only
  std::optional<uid_t> user_;
  std::unique_ptr<test_support::Xvfb> desk_, local_;
  std::unique_ptr<test::FixtureProcess> turn_;
  test::ScratchDir dir_;
  test::NatSite site_;
};

TEST_F(NatWebRtc, PictureInputAndALargeClipboardItemCrossTheDataChannel) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(test::paint_screen(desk_->display()));
  const std::string xwd = (dir_.path / "screen.xwd").string();
  ASSERT_EQ(test::run({"/usr/bin/xwd", "-root", "-silent", "-display", desk_->display(), "-out", xwd}).status, 0);

  auto v = site_.viewer(test::NatSite::kDeviceId, kPassword, viewer_setup());
  const Json display = v->wait_event("display", kLimit);
  ASSERT_EQ(display, Json({{"ev", "display"}, {"height", 720}, {"width", 1280}})) << logs(*v);
  EXPECT_TRUE(test::NatSite::logged_path(*v, "WebRTC")) << logs(*v);

  // The answer went without candidates: they trickle through the server.
  auto answered = site_.rv().wait_for(
      [](const Json& e) { return e.value("ev", "") == "answered" && e.contains("webrtc_answer"); }, 1, 1s);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["webrtc_answer"], Json({{"candidates", 0}, {"fingerprint", true}}));
  EXPECT_FALSE(site_.rv().wait_for(test::RendezvousTestServer::is("ice_routed"), 2, 1s).empty());

  ASSERT_FALSE(v->wait_event("tile", kLimit).is_null()) << logs(*v);
  EXPECT_GE(test::picture_psnr(*v, xwd, dir_.path / "picture.png", kLimit), 30.0);

  test::Watcher watch(desk_->display());
  ASSERT_TRUE(watch.ok());
  v->send({{"cmd", "mouse"}, {"mask", 0}, {"x", 321}, {"y", 234}});
  EXPECT_TRUE(watch.wait(
      [](const XEvent& e) { return e.type == MotionNotify && e.xmotion.x_root == 321 && e.xmotion.y_root == 234; },
      kLimit))
      << logs(*v);

  // 200 KB: several data-channel messages of at most 60001 bytes each.
  std::string big;
  for (size_t i = 0; big.size() < 200 * 1024; ++i) big += "line " + std::to_string(i) + " of the clipboard\n";
  test_support::Xclip desk_clip;
  {
    test::ScopedEnv on("DISPLAY", desk_->display());
    ASSERT_TRUE(desk_clip.set(big));
  }
  {
    test::ScopedEnv on("DISPLAY", local_->display());
    EXPECT_TRUE(test_support::Xclip::wait_for(big, "UTF8_STRING", kLimit)) << logs(*v);
  }

  EXPECT_EQ(threads_named(site_.box().pid(), "webrtc-io"), 2);
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(kLimit), 0) << logs(*v);
}

// Relay-only ICE through coturn's TURN, with the routers unable to reach each other
// directly and the session relay out of reach: the forced relay keeps a WebRTC
// winner and the route it reports runs through the TURN relay.
TEST_F(NatWebRtc, ForcedRelayGoesThroughTurnWithTheDirectPathBlocked) {
  turn_servers_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& [router, other] : {std::pair{site_.topo().router_a(), NatTopology::kRouterB},
                                      std::pair{site_.topo().router_b(), NatTopology::kRouterA}}) {
    auto nft = NatTopology::in(router);
    nft.insert(nft.end(), {"/usr/sbin/nft",
                           "add table inet ptblock; add chain inet ptblock cut { type filter hook "
                           "forward priority 0; }; add rule inet ptblock cut ip daddr " +
                               std::string(other) + " drop"});
    ASSERT_EQ(test::run(nft).status, 0);
  }
  auto v = site_.viewer(std::string(test::NatSite::kDeviceId) + "/r", kPassword, viewer_setup());
  ASSERT_FALSE(v->wait_event("display", kLimit).is_null()) << logs(*v);
  EXPECT_TRUE(test::NatSite::logged_path(*v, "WebRTC")) << logs(*v);
  const std::string log = v->log_text();
  const size_t route = log.find("WebRTC route: ");
  ASSERT_NE(route, std::string::npos) << logs(*v);
  EXPECT_NE(log.substr(route, log.find('\n', route) - route).find("relay"), std::string::npos) << logs(*v);
  ASSERT_FALSE(v->wait_event("tile", kLimit).is_null()) << logs(*v);
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(kLimit), 0) << logs(*v);
}

// Sixteen offers whose peer never connects hold every answerer: a 17th offer and
// a viewer's offer meanwhile go unanswered, and the viewer's session takes the
// session relay. After their 18 s wait the sixteen fail, and once their peers are
// closed offers are answered again.
TEST_F(NatWebRtc, SixteenStuckOffersHoldTheAnswerersUntilTheirWaitEnds) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 1; i <= 16; ++i) {
    site_.rv().command({{"cmd", "punch_hole"},
                        {"id", test::NatSite::kDeviceId},
                        {"socket_addr", "10.77.0." + std::to_string(i) + ":40000"}});
  }
  const auto answered = site_.rv().wait_for(
      [](const Json& e) { return e.value("ev", "") == "answered" && e.value("to", "").starts_with("10.77.0."); }, 16,
      20s);
  ASSERT_EQ(answered.size(), 16u) << site_.box().log_text();
  for (const Json& e : answered) EXPECT_EQ(e["webrtc_answer"], Json({{"candidates", 0}, {"fingerprint", true}})) << e;

  EXPECT_TRUE(answer_to("10.77.1.1:40000").is_null()) << site_.box().log_text();
  EXPECT_TRUE(site_.box().wait_log("declined a WebRTC offer: 16 answerers already in flight"))
      << site_.box().log_text();
  // Sixteen streams and the runtime's two threads.
  EXPECT_EQ(threads_named(site_.box().pid(), "webrtc-io"), 2);

  {
    auto v = site_.viewer(test::NatSite::kDeviceId, kPassword, viewer_setup());
    ASSERT_FALSE(v->wait_event("display", kLimit).is_null()) << logs(*v);
    EXPECT_TRUE(test::NatSite::logged_path(*v, "Relay")) << logs(*v);
    auto sent = site_.rv().wait_for(
        [](const Json& e) { return e.value("msg", "") == "punch_hole_response" && e.value("ev", "") == "answered"; }, 1,
        1s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["webrtc_answer"].is_null()) << sent[0];
    v->send({{"cmd", "close"}});
    EXPECT_EQ(v->wait(kLimit), 0) << logs(*v);
  }

  EXPECT_EQ(site_.box().wait_log_count("webrtc wait_connected failed: WebRTC wait_connected timeout", 16, 40s), 16u)
      << site_.box().log_text();
  // Each slot comes back once its peer is closed, just after the line above.
  Json again;
  for (int i = 1; i <= 20 && again.is_null(); ++i) again = answer_to("10.77.2." + std::to_string(i) + ":40000");
  EXPECT_EQ(again, Json({{"candidates", 0}, {"fingerprint", true}})) << site_.box().log_text();
  EXPECT_EQ(threads_named(site_.box().pid(), "webrtc-io"), 2);
}

// WebRTC that cannot carry the session: a relay-only offer to a device without a
// TURN server gets no answer, and an answer whose DTLS fingerprint was changed on
// the way fails the viewer's handshake. Both sessions run over the session relay.
TEST_F(NatWebRtc, UnansweredOrForgedWebRtcLeavesTheSessionToTheRelay) {
  viewer_turn_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  {
    auto v = site_.viewer(std::string(test::NatSite::kDeviceId) + "/r", kPassword, viewer_setup());
    ASSERT_FALSE(v->wait_event("display", kLimit).is_null()) << logs(*v);
    EXPECT_TRUE(test::NatSite::logged_path(*v, "Relay")) << logs(*v);
    auto asked = site_.rv().wait_for([](const Json& e) { return e.value("msg", "") == "punch_hole_request"; }, 1, 1s);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0]["force_relay"].get<bool>());
    EXPECT_NE(asked[0]["webrtc_sdp_offer"], "");
    EXPECT_TRUE(asked[0]["ice_policy"].is_null()) << asked[0];
    auto answered = site_.rv().wait_for(test::RendezvousTestServer::is("answered", "relay_response"), 1, 1s);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(answered[0]["webrtc_answer"].is_null()) << answered[0];
    v->send({{"cmd", "close"}});
    EXPECT_EQ(v->wait(kLimit), 0) << logs(*v);
  }

  site_.rv().command({{"cmd", "set"}, {"answer_fingerprint", "wrong"}});
  ASSERT_FALSE(site_.rv().wait_for(test::RendezvousTestServer::is("set"), 1).empty());
  auto v = site_.viewer(test::NatSite::kDeviceId, kPassword, viewer_setup());
  ASSERT_FALSE(v->wait_event("display", kLimit).is_null()) << logs(*v);
  EXPECT_FALSE(site_.rv().wait_for(test::RendezvousTestServer::is("meddled"), 1, 1s).empty());
  EXPECT_NE(v->log_text().find("DTLS peer certificate does not match the remote fingerprint"), std::string::npos)
      << logs(*v);
  EXPECT_TRUE(test::NatSite::logged_path(*v, "Relay")) << logs(*v);
  EXPECT_FALSE(test::NatSite::logged_path(*v, "WebRTC")) << logs(*v);
  ASSERT_FALSE(v->wait_event("tile", kLimit).is_null()) << logs(*v);
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(kLimit), 0) << logs(*v);
}

}  // namespace
