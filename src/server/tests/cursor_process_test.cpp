// The cursor shape and the local pointer position as a peer of the built
// `--server` on the test X server sees them: the first shape's id matches its
// pixels (computed apart, in tests/fixtures/cursor_id.py), and a local pointer move
// reaches the peer at once.
//
// Each server runs in its own box (HOME and /tmp), so these tests need root.

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "run_program.h"
#include "server_box.h"
#include "test_peer.h"
#include "xvfb.h"

namespace {

using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Cursor-Pass-4kd";

class CursorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
    if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "needs Xvfb";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "needs xdotool";
    port_ = test::HeldTcpPort();
    box_.seed_device("123456789");
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }

  // Logged in with the remote cursor shown, so both services serve the peer.
  void log_in(TestPeer& peer) {
    const Json c = peer.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}});
    ASSERT_EQ(c["ev"], "connected") << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}});
    ASSERT_EQ(peer.handshake().value("secured", false), true) << box_.log_text();
    ASSERT_EQ(peer.expect("hash")["ev"], "msg");
    peer.login({{"password", kPassword}, {"option", {{"show_remote_cursor", "Yes"}}}});
    ASSERT_TRUE(peer.expect_peer_info("0", 10)) << box_.log_text();
  }

  static void move_pointer(int x, int y) {
    const auto r = test::run({"/usr/bin/env", "DISPLAY=" + test_support::shared_xvfb().display(), "/usr/bin/xdotool",
                              "mousemove", std::to_string(x), std::to_string(y)});
    ASSERT_EQ(r.status, 0);
  }

  RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(CursorProcess, TheFirstShapeCarriesTheIdOfItsPixels) {
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer));
  const Json got = peer.expect("cursor_data", 10);
  ASSERT_EQ(got.value("ev", ""), "msg") << got.dump() << box_.log_text();
  const Json data = got["msg"]["cursor_data"];
  const auto r = test::run({PT_PYTHON3, std::string(PT_FIXTURES) + "/cursor_id.py", data.dump()});
  ASSERT_EQ(r.status, 0) << r.out;
  const Json computed = Json::parse(r.out);
  const int w = data.value("width", 0), h = data.value("height", 0);
  ASSERT_GT(w * h, 0) << data.dump();
  EXPECT_EQ(computed["pixels"], 4 * w * h);
  EXPECT_EQ(std::to_string(computed["id"].get<uint64_t>()), data["id"].get<std::string>()) << data.dump();
}

TEST_F(CursorProcess, ALocalPointerMoveReachesThePeerAtOnce) {
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer));
  // The first known position is only remembered: nudge the pointer until one move
  // is reported, so that the service knows where it was.
  bool known = false;
  for (int i = 0; i < 50 && !known; ++i) {
    ASSERT_NO_FATAL_FAILURE(move_pointer(100 + i, 100));
    known = peer.expect("cursor_position", 0.2).value("ev", "") == "msg";
  }
  ASSERT_TRUE(known) << box_.log_text();
  ASSERT_NO_FATAL_FAILURE(move_pointer(200, 300));
  const double moved = test::monotonic_now();
  Json got;
  // Positions the pointer passed on the way are skipped.
  while (true) {
    got = peer.expect("cursor_position", 2);
    ASSERT_EQ(got.value("ev", ""), "msg") << got.dump();
    const Json p = got["msg"]["cursor_position"];
    if (p.value("x", 0) == 200 && p.value("y", 0) == 300) break;
  }
  const double latency = got["t"].get<double>() - moved;
  RecordProperty("latency_ms", std::to_string(static_cast<int>(latency * 1000)));
  EXPECT_LE(latency, 0.1);
}

// The peer's own pointer moves are not sent back to it for 300 ms.
TEST_F(CursorProcess, ThePeersOwnMoveIsNotEchoed) {
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer));
  bool known = false;
  for (int i = 0; i < 50 && !known; ++i) {
    ASSERT_NO_FATAL_FAILURE(move_pointer(100 + i, 100));
    known = peer.expect("cursor_position", 0.2).value("ev", "") == "msg";
  }
  ASSERT_TRUE(known) << box_.log_text();
  ASSERT_EQ(peer.call({{"cmd", "sync"}, {"timeout", 5}}).value("ev", ""), "synced");
  // Taken before the send: the server's 300 ms run from its injection, which comes later.
  const double sent = test::monotonic_now();
  peer.call({{"cmd", "send"}, {"msg", {{"mouse_event", {{"mask", 0}, {"x", 300}, {"y", 200}}}}}});
  while (true) {
    const Json got = peer.expect("cursor_position", 0.05);
    if (got.value("ev", "") != "msg") {
      if (test::monotonic_now() - sent >= 0.3) break;
      continue;
    }
    const Json p = got["msg"]["cursor_position"];
    EXPECT_FALSE(p.value("x", 0) == 300 && p.value("y", 0) == 200 && got["t"].get<double>() - sent < 0.299)
        << "echoed after " << got["t"].get<double>() - sent << " s";
  }
  // The injected move did land, and a local move is still reported.
  const auto where = test::run({"/usr/bin/env", "DISPLAY=" + test_support::shared_xvfb().display(), "/usr/bin/xdotool",
                                "getmouselocation"});
  EXPECT_NE(where.out.find("x:300 y:200"), std::string::npos) << where.out;
  ASSERT_NO_FATAL_FAILURE(move_pointer(210, 310));
  bool reported = false;
  for (int i = 0; i < 20 && !reported; ++i) {
    const Json got = peer.expect("cursor_position", 0.5);
    ASSERT_EQ(got.value("ev", ""), "msg") << got.dump();
    reported = got["msg"]["cursor_position"].value("x", 0) == 210;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
