// A logged-in test peer's input and control messages reaching the input side
// through the connection's queue, and a switch-sides request ending the session.

#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "device_fixture.h"
#include "ipc/server.h"
#include "platform/command.h"
#include "wyq_common/config/config.h"

namespace {

using namespace std::chrono_literals;
using test::Device;
using test::Json;
using wyq_common::config::Config;

constexpr const char* kPassword = "Correct-Horse-1";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class SessionInput : public Device {
 protected:
  server::ConnectionHooks connection_hooks() override {
    return {.lock_screen = {},
            .input_thread =
                [this](auto rx, server::QueueSender) {
                  while (auto item = rx.pop_blocking()) {
                    std::lock_guard lock(mu_);
                    items_.push_back(std::move(*item));
                    cv_.notify_all();
                  }
                },
            .capture = {},
            .video_capture = {},
            .terminal_action = {},
            .switch_sides =
                [this](const std::string& peer, const ipc::SwitchSidesCode&) {
                  std::lock_guard lock(mu_);
                  switch_starts_.push_back(peer);
                },
            .cursor_lookup = {}};
  }
  Json log_in(test::TestPeer& peer) {
    EXPECT_EQ(connect(peer)["ev"], "connected");
    EXPECT_EQ(peer.handshake(1, "sealed", "0")["ev"], "signed_id");
    EXPECT_EQ(peer.expect("hash", 5, "0")["ev"], "msg");
    peer.call({{"cmd", "login"}, {"password", kPassword}, {"peer", "0"}, {"my_id", "222333444"}, {"session_id", 1}});
    return peer.expect("login_response", 5, "0");
  }
  // Waits until the input side has received `n` items; a copy of them.
  std::vector<server::InputItem> wait_items(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return items_.size() >= n; });
    return items_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<server::InputItem> items_;
  std::vector<std::string> switch_starts_;
};

TEST_F(SessionInput, PeerInputReachesTheInputSideAndASwitchSidesRequestEndsTheSession) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  test::TestPeer peer;
  const Json response = log_in(peer);
  ASSERT_TRUE(response.value("msg", Json::object()).value("login_response", Json::object()).contains("peer_info")) << response.dump();
  ipc::CLICK_TIME() = 0;

  EXPECT_EQ(peer.call({{"cmd", "send"}, {"msg", {{"mouse_event", {{"mask", 10}, {"x", 3}, {"y", 4}}}}}})["ev"], "sent");
  // A code one byte short is ignored: the session goes on and takes the next event.
  EXPECT_EQ(peer.call({{"cmd", "send"},
                       {"msg", {{"misc", {{"switch_sides_request", {{"uuid", "YWFhYWFhYWFhYWFhYWFh"}}}}}}}})["ev"],
            "sent");
  EXPECT_EQ(peer.call({{"cmd", "send"}, {"msg", {{"key_event", {{"control_key", "Return"}, {"down", true}}}}}})["ev"],
            "sent");
  auto items = wait_items(2);
  ASSERT_EQ(items.size(), 2u);
  const auto& mouse = std::get<server::MouseInput>(items[0]);
  EXPECT_EQ(mouse.event.mask, 10);
  EXPECT_EQ(mouse.event.y, 4);
  EXPECT_TRUE(mouse.input_allowed);
  EXPECT_TRUE(std::get<server::KeyInput>(items[1]).click);
  EXPECT_NE(ipc::CLICK_TIME().load(), 0);

  EXPECT_EQ(peer.call({{"cmd", "send"},
                       {"msg", {{"misc", {{"switch_sides_request", {{"uuid", "YmJiYmJiYmJiYmJiYmJiYg=="}}}}}}}})["ev"],
            "sent");
  ASSERT_EQ(wait_ended(1).size(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(switch_starts_, (std::vector<std::string>{"222333444"}));
}

// The peer's text and picture become the desktop's clipboard, marked as written by
// this side so that the clipboard service does not send them back.
TEST_F(SessionInput, PeerClipboardLandsInTheXClipboardWithTheOwnerMarker) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  test::TestPeer peer;
  const Json response = log_in(peer);
  ASSERT_TRUE(response.value("msg", Json::object()).value("login_response", Json::object()).contains("peer_info"));
  const std::string text = "from the peer " + std::to_string(::getpid());
  const Json items = Json::array({
      {{"format", "Text"}, {"content", base64(text)}},
      // One opaque red pixel.
      {{"format", "ImageRgba"}, {"content", base64(std::string("\xff\x00\x00\xff", 4))}, {"width", 1}, {"height", 1}},
      // A peer cannot hand over the marker itself.
      {{"format", "Special"}, {"special_name", "dyn.com.tarnovel.owner"}, {"content", base64("\x02")}},
  });
  EXPECT_EQ(peer.call({{"cmd", "send"}, {"msg", {{"multi_clipboards", {{"clipboards", items}}}}}})["ev"], "sent");

  const auto xclip = [](const std::string& target) {
    auto r = platform::run_program("/usr/bin/xclip", {"-selection", "clipboard", "-t", target, "-o"});
    return r && r->exit_ok ? r->out : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (xclip("UTF8_STRING") != text && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(xclip("UTF8_STRING"), text);
  const std::string targets = xclip("TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("dyn.com.tarnovel.owner"), std::string::npos) << targets;
  EXPECT_EQ(xclip("dyn.com.tarnovel.owner"), std::string("\x01", 1));
  EXPECT_EQ(xclip("image/png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
