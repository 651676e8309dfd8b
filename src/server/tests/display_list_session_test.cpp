// The display service against a real X server: a logged-in peer gets the list of
// the desktop's displays once, and again only when it changes.

#include <gtest/gtest.h>

#include <optional>

#include "device_fixture.h"
#include "server/display/display_service.h"
#include "wyq_common/config/config.h"
#include "xvfb.h"

namespace {

using test::Json;
using wyq_common::config::Config;

constexpr const char* kPassword = "Correct-Horse-1";

class DisplayListSession : public test::Device {
 protected:
  void SetUp() override {
    xvfb_.emplace(std::vector<std::string>{"1920x1080x24"});
    if (!xvfb_->ok()) GTEST_SKIP() << "needs /usr/bin/Xvfb";
    Device::SetUp();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  void TearDown() override {
    if (server_) Device::TearDown();
    xvfb_.reset();
  }
  std::optional<test_support::Xvfb> xvfb_;
};

TEST_F(DisplayListSession, ALoggedInPeerGetsTheScreenListOnce) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  test::TestPeer peer;
  ASSERT_EQ(connect(peer)["ev"], "connected");
  ASSERT_EQ(peer.handshake(1, "sealed")["ev"], "signed_id");
  ASSERT_EQ(peer.expect("hash", 5)["ev"], "msg");
  peer.call({{"cmd", "login"}, {"password", kPassword}, {"peer", "0"}, {"session_id", 1}});
  ASSERT_EQ(peer.expect("login_response", 5)["ev"], "msg");

  const Json got = peer.expect("peer_info", 10);
  ASSERT_EQ(got["ev"], "msg") << got.dump();
  const Json info = got["msg"]["peer_info"];
  ASSERT_EQ(info["displays"].size(), 1u) << info.dump();
  const Json d = info["displays"][0];
  EXPECT_EQ(d.value("name", ""), "screen");
  EXPECT_EQ(d.value("x", 0), 0);
  EXPECT_EQ(d.value("y", 0), 0);
  EXPECT_EQ(d.value("width", 0), 1920);
  EXPECT_EQ(d.value("height", 0), 1080);
  EXPECT_TRUE(d.value("online", false));
  EXPECT_FALSE(d.value("cursor_embedded", false));
  EXPECT_EQ(d.value("scale", 0.0), 1.0);
  EXPECT_EQ(d["original_resolution"].value("width", 0), 1920);
  EXPECT_EQ(d["original_resolution"].value("height", 0), 1080);
  // Everything else of the record keeps its default.
  EXPECT_EQ(info.size(), 1u) << info.dump();

  // Passes run every 300 ms; an unchanged desktop sends nothing more.
  EXPECT_EQ(peer.expect("peer_info", 1.5)["ev"], "timeout");
  peer.close();
  wait_ended(1);
}

}  // namespace
