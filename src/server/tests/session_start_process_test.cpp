// The answer to a login on the built `--server` and the start of each kind of
// session, seen from the test controlling peer: the displays of the test's own X
// server, the refusal of an unusable display server, port forwards to a refused
// and to a working target, a multiplexed port forward's channels, and a terminal
// session's service id.
//
// Each server runs in its own box (HOME and /tmp), so these tests need root.

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_user.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "test_peer.h"

namespace {

using namespace std::chrono_literals;
using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Perm-Pass-7qx";

// A TCP echo server on loopback that closes its side after the first echo.
class EchoOnce {
 public:
  EchoOnce() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::array<char, 4096> buf{};
      const size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf.data(), n), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~EchoOnce() {
    asio::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

class SessionStartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
  }
  void start(std::map<std::string, std::string> options = {}, std::vector<std::string> env = {}) {
    port_ = test::HeldTcpPort();
    box_.seed_device("123456789");
    options.emplace("custom-rendezvous-server", rv_.host());
    options.emplace("key", rv_.key());
    options.emplace("direct-server", "Y");
    options.emplace("direct-access-port", std::to_string(port_.port()));
    box_.set_options(options);
    box_.set_env(std::move(env));
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }
  // Connected, handshaken, answering probes and logged in; the login response.
  Json log_in(TestPeer& peer, Json fields = Json::object(), const std::string& name = "0") {
    const Json c = peer.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}}, name);
    EXPECT_EQ(c["ev"], "connected") << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
    EXPECT_EQ(peer.handshake(1, "sealed", name).value("secured", false), true) << box_.log_text();
    EXPECT_EQ(peer.expect("hash", 5, name)["ev"], "msg");
    fields["password"] = kPassword;
    peer.login(fields, name);
    const Json got = peer.expect("login_response", 10, name);
    return got.value("msg", Json::object()).value("login_response", Json::object());
  }

  RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(SessionStartProcess, RemoteLoginGetsTheDisplaysPlatformAndFeatures) {
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  const Json r = log_in(peer);
  ASSERT_TRUE(r.contains("peer_info")) << r.dump() << box_.log_text();
  const Json info = r["peer_info"];
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(info["version"], "1.5.1");
  EXPECT_EQ(info.value("current_display", 0), 0);
  ASSERT_EQ(info["displays"].size(), 1u) << info.dump();
  const Json d = info["displays"][0];
  EXPECT_EQ(d["width"], 1280);
  EXPECT_EQ(d["height"], 720);
  EXPECT_FALSE(d.value("name", "").empty()) << d.dump();
  EXPECT_EQ(d["original_resolution"]["width"], 1280);
  // Privacy mode has no implementation here; terminals and forwarding are offered.
  EXPECT_EQ(info["features"], (Json{{"terminal", true}}));
  EXPECT_EQ(Json::parse(info["platform_additions"].get<std::string>()),
            (Json{{"pellam", true}, {"support_view_camera", true}}));
  EXPECT_EQ(info["encoding"]["vp8"], true);
  EXPECT_EQ(info["encoding"]["av1"], true);
  const std::string host = info.value("hostname", "");
  EXPECT_TRUE(std::none_of(host.begin(), host.end(), [](unsigned char c) { return std::isupper(c); })) << host;
}

TEST_F(SessionStartProcess, AnUnusableDisplayServerRefusesTheDesktopButNotFiles) {
  ASSERT_NO_FATAL_FAILURE(start({}, {"TARNOVEL_FORCED_DISPLAY_SERVER=tty"}));
  TestPeer peer;
  const Json r = log_in(peer);
  EXPECT_EQ(r.value("error", ""), R"(Unsupported display server type "tty", x11 or wayland expected)") << r.dump();
  TestPeer files;
  const Json f = log_in(files, {{"kind", "file_transfer"}, {"fields", {{"dir", "/"}}}});
  EXPECT_TRUE(f.contains("peer_info")) << f.dump();
  EXPECT_FALSE(f["peer_info"].contains("displays"));
}

TEST_F(SessionStartProcess, PortForwardToARefusedTargetNamesIt) {
  ASSERT_NO_FATAL_FAILURE(start({{"enable-tunnel", "Y"}}));
  TestPeer peer;
  // Nothing listens on the remote-desktop port of this machine.
  const Json rdp = log_in(peer, {{"kind", "port_forward"}, {"fields", {{"host", "RDP"}, {"port", 0}}}});
  EXPECT_EQ(rdp.value("error", ""), "Failed to access remote RDP. Please make sure it is reachable/open.") << rdp.dump();
  EXPECT_TRUE(box_.wait_log("Port forward connect failed for localhost:3389"));
  EXPECT_EQ(peer.expect("eof", 5)["ev"], "eof");

  // Bound and never listening: refused for sure.
  const test::HeldTcpPort closed;
  TestPeer other;
  const Json target =
      log_in(other, {{"kind", "port_forward"}, {"fields", {{"host", "127.0.0.1"}, {"port", closed.port()}}}});
  EXPECT_EQ(target.value("error", ""), "Failed to access remote 127.0.0.1:" + std::to_string(closed.port()) +
                                           ". Please make sure it is reachable/open.");
}

TEST_F(SessionStartProcess, PortForwardRelaysBytesBothWaysUntilTheTargetCloses) {
  ASSERT_NO_FATAL_FAILURE(start({{"enable-tunnel", "Y"}}));
  EchoOnce echo;
  TestPeer peer;
  const Json r = log_in(peer, {{"kind", "port_forward"},
                               {"fields", {{"host", "127.0.0.1"}, {"port", echo.port()}}},
                               {"raw_after_login", true}});
  ASSERT_TRUE(r.contains("peer_info")) << r.dump() << box_.log_text();
  EXPECT_FALSE(r["peer_info"].contains("displays"));
  EXPECT_EQ(r["peer_info"].value("features", Json::object()), Json::object()) << "a direct forward has no multiplexer";
  ASSERT_TRUE(box_.wait_log("Running port forwarding loop")) << box_.log_text();
  const std::string hello = "68656c6c6f2d7468726f756768";  // "hello-through"
  const Json sent = peer.call({{"cmd", "send_bytes"}, {"hex", hello}});
  EXPECT_EQ(sent["ev"], "sent") << sent.dump();
  const Json back = peer.call({{"cmd", "expect_bytes"}, {"size", hello.size() / 2}, {"timeout", 5}});
  EXPECT_EQ(back["ev"], "bytes") << back.dump();
  EXPECT_EQ(back.value("hex", ""), hello);
  // The echo closes after one answer: the session ends with it.
  EXPECT_EQ(peer.call({{"cmd", "expect_bytes"}, {"size", 1}, {"timeout", 5}})["ev"], "eof");
  EXPECT_TRUE(box_.wait_log("Connection closed: Forward reset by the peer")) << box_.log_text();
}

TEST_F(SessionStartProcess, AMultiplexedPortForwardServesChannelsToTheLoggedInTargetOnly) {
  ASSERT_NO_FATAL_FAILURE(start({{"enable-tunnel", "Y"}}));
  EchoOnce echo;
  TestPeer peer;
  const Json r = log_in(peer, {{"kind", "port_forward"},
                               {"fields", {{"host", "127.0.0.1"}, {"port", echo.port()}, {"multiplex", true}}}});
  ASSERT_TRUE(r.contains("peer_info")) << r.dump() << box_.log_text();
  EXPECT_EQ(r["peer_info"]["features"].value("port_forward_mux", false), true) << r.dump();
  const auto channel = [&](Json frame) { peer.send({{"port_forward_channel", std::move(frame)}}); };
  const auto next_frame = [&] {
    const Json got = peer.expect("port_forward_channel", 10);
    EXPECT_EQ(got["ev"], "msg") << got.dump() << box_.log_text();
    return got.value("msg", Json::object()).value("port_forward_channel", Json::object());
  };

  // Another target than the login's is refused; the login's is connected.
  channel({{"open", {{"channel_id", 2}, {"host", "127.0.0.2"}, {"port", echo.port()}, {"window", 262144}}}});
  Json f = next_frame();
  EXPECT_EQ(f["opened"].value("channel_id", 0), 2) << f.dump();
  EXPECT_FALSE(f["opened"].value("success", false)) << f.dump();  // a false field is left out
  EXPECT_EQ(f["opened"].value("message", ""), "Port forward target not authorized");
  channel({{"open", {{"channel_id", 1}, {"host", "127.0.0.1"}, {"port", echo.port()}, {"window", 262144}}}});
  f = next_frame();
  EXPECT_EQ(f["opened"].value("channel_id", 0), 1) << f.dump();
  EXPECT_EQ(f["opened"].value("success", false), true) << f.dump();
  EXPECT_EQ(f["opened"].value("window", 0), 262144);

  // "hello-tunnel" goes to the target and comes back; the target then hangs up.
  channel({{"data", {{"channel_id", 1}, {"data", "aGVsbG8tdHVubmVs"}}}});
  f = next_frame();
  EXPECT_EQ(f["data"].value("data", ""), "aGVsbG8tdHVubmVs") << f.dump();
  f = next_frame();
  EXPECT_EQ(f["close"].value("channel_id", 0), 1) << f.dump();
}

TEST_F(SessionStartProcess, TerminalWithoutAnIdGetsAFreshOne) {
  // A root server runs terminals as the desktop user, never as root: the box gets one.
  test::DesktopUser desk("/tmp/desk-home");
  if (::geteuid() == 0 && !desk.ok()) GTEST_SKIP() << "cannot add a desktop user";
  if (desk.ok()) box_.set_desktop_user(desk.uid());
  ASSERT_NO_FATAL_FAILURE(start({{"enable-terminal", "Y"}}));
  TestPeer peer;
  const Json r = log_in(peer, {{"kind", "terminal"}, {"fields", Json::object()}});
  ASSERT_TRUE(r.contains("peer_info")) << r.dump() << box_.log_text();
  const auto line = box_.wait_log("Creating new terminal service: ");
  ASSERT_TRUE(line) << box_.log_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(service: (\S+) \(persistent: false\))"))) << *line;
  const std::string id = m[1];
  EXPECT_EQ(id.size(), 39u) << id;
  EXPECT_TRUE(std::regex_match(id, std::regex("ts_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
}

}  // namespace
