// What the connection does to service messages on their way to a logged-in test
// peer: a new display list first refreshes every video service, and a clipboard
// list becomes one item for a peer too old for lists.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/clipboard_listener.h"
#include "device_fixture.h"
#include "eventually.h"
#include "server/core/service.h"
#include "xclip.h"

namespace {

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

// The refreshes asked of the fake video services, in order.
struct RefreshLog {
  std::mutex mu;
  std::vector<std::string> refreshed;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(refreshed, {});
  }
};

// A service that makes nothing itself: it notes the refreshes it is asked for and
// hands its subscribers what the test gives it.
class FakeService final : public server::Service {
 public:
  FakeService(std::string name, std::shared_ptr<RefreshLog> log) : name_(std::move(name)), log_(std::move(log)) {}
  std::string name() const override { return name_; }
  void subscribe(server::ConnSubscriber sub) override {
    std::lock_guard lock(mu_);
    // As the real services: a connection already served keeps its subscriber.
    if (std::none_of(subs_.begin(), subs_.end(), [&](const auto& s) { return s.id == sub.id; }))
      subs_.push_back(std::move(sub));
  }
  void unsubscribe(server::ConnId id) override {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [id](const auto& s) { return s.id == id; });
  }
  bool is_subscribed(server::ConnId id) const override {
    std::lock_guard lock(mu_);
    return std::any_of(subs_.begin(), subs_.end(), [id](const auto& s) { return s.id == id; });
  }
  void join() override {}
  std::optional<std::string> get_option(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> set_option(std::string key, std::string value) override {
    if (key == "refresh" && value == "1") {
      std::lock_guard lock(log_->mu);
      log_->refreshed.push_back(name_);
    }
    return std::nullopt;
  }
  bool is_active_with_subscribers() const override {
    std::lock_guard lock(mu_);
    return !subs_.empty();
  }
  size_t publish(const message::Message& msg) {
    auto shared = std::make_shared<const message::Message>(msg);
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) s.send(shared);
    return subs_.size();
  }

 private:
  const std::string name_;
  std::shared_ptr<RefreshLog> log_;
  mutable std::mutex mu_;
  std::vector<server::ConnSubscriber> subs_;
};

class SessionOutgoing : public Device {
 protected:
  void SetUp() override {
    Device::SetUp();
    // In place before the login, so that the session joins the fakes instead of a
    // capture, and only the test sends display lists.
    auto display = std::make_unique<FakeService>("display", refreshes_);
    display_ = display.get();
    server_->add_service(std::move(display));
    server_->add_service(std::make_unique<FakeService>("monitor0", refreshes_));
    server_->add_service(std::make_unique<FakeService>("monitor1", refreshes_));
  }
  Json log_in(test::TestPeer& peer, const std::string& version) {
    EXPECT_EQ(connect(peer)["ev"], "connected");
    EXPECT_EQ(peer.handshake(1, "sealed", "0")["ev"], "signed_id");
    EXPECT_EQ(peer.expect("hash", 5, "0")["ev"], "msg");
    peer.call({{"cmd", "login"}, {"password", kPassword}, {"version", version}, {"peer", "0"}});
    return peer.expect("login_response", 5, "0");
  }

  std::shared_ptr<RefreshLog> refreshes_ = std::make_shared<RefreshLog>();
  FakeService* display_ = nullptr;
};

TEST_F(SessionOutgoing, EveryVideoServiceIsRefreshedBeforeANewDisplayListLeaves) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  test::TestPeer peer;
  const Json answer = log_in(peer, "1.5.1");
  ASSERT_TRUE(answer.value("msg", Json::object()).value("login_response", Json::object()).contains("peer_info"));
  ASSERT_EQ(peer.sync()["ev"], "synced");
  refreshes_->take();

  // The list the login answer gave, sent again (the display service's first pass
  // does so): it reaches the peer and restarts no video.
  const Json told = answer["msg"]["login_response"]["peer_info"].value("displays", Json::array());
  ASSERT_FALSE(told.empty());
  message::Message same;
  for (const auto& d : told) {
    auto& info = same.mut_peer_info().displays.emplace_back();
    info.x = d.value("x", 0);
    info.y = d.value("y", 0);
    info.width = d.value("width", 0);
    info.height = d.value("height", 0);
    info.name = d.value("name", "");
    info.online = d.value("online", false);
    info.cursor_embedded = d.value("cursor_embedded", false);
    info.scale = d.value("scale", 0.0);
    if (d.contains("original_resolution")) {
      info.original_resolution.mut().width = d["original_resolution"].value("width", 0);
      info.original_resolution.mut().height = d["original_resolution"].value("height", 0);
    }
  }
  ASSERT_EQ(display_->publish(same), 1u);
  ASSERT_EQ(peer.expect("peer_info")["ev"], "msg");
  EXPECT_TRUE(refreshes_->take().empty()) << told.dump();

  message::Message info;
  info.mut_peer_info().username = "after a display change";
  ASSERT_EQ(display_->publish(info), 1u);
  const Json got = peer.expect("peer_info");
  ASSERT_EQ(got["ev"], "msg") << got.dump();
  EXPECT_EQ(got["msg"]["peer_info"]["username"], "after a display change");
  // Both services, the one the peer watches and the other, before the list reached the peer.
  auto refreshed = refreshes_->take();
  std::sort(refreshed.begin(), refreshed.end());
  EXPECT_EQ(refreshed, (std::vector<std::string>{"monitor0", "monitor1"}));

  // The changed list once more: the peer has it already.
  ASSERT_EQ(display_->publish(info), 1u);
  ASSERT_EQ(peer.expect("peer_info")["ev"], "msg");
  EXPECT_TRUE(refreshes_->take().empty());

  // Other messages of the main queue refresh nothing.
  message::Message chat;
  chat.mut_misc().mut_chat_message().text = "hello";
  ASSERT_EQ(display_->publish(chat), 1u);
  ASSERT_EQ(peer.expect("misc")["ev"], "msg");
  EXPECT_TRUE(refreshes_->take().empty());
}

// A copy on the desktop reaches a 1.2 peer as one clipboard item and a 1.3 peer as a list.
TEST_F(SessionOutgoing, ClipboardListsBecomeOneItemForPeersBeforeTheirGate) {
  if (!test_support::Xclip::available()) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  struct Case {
    const char* version;
    const char* member;
  };
  size_t sessions = 0;
  for (const Case c : {Case{"1.2.0", "clipboard"}, Case{"1.3.0", "multi_clipboards"}}) {
    SCOPED_TRACE(c.version);
    test::TestPeer peer;
    ASSERT_TRUE(log_in(peer, c.version)
                    .value("msg", Json::object())
                    .value("login_response", Json::object())
                    .contains("peer_info"));
    // The session's clipboard service watches the desktop before the copy is made.
    ASSERT_TRUE(test::eventually([] {
      std::lock_guard lock(clipboard::clipboard_listener_lock());
      return clipboard::listener_ready_locked(clipboard::clipboard_listener_record());
    }));
    ASSERT_EQ(peer.sync()["ev"], "synced");

    const std::string text = std::string("copied for ") + c.version + " " + std::to_string(::getpid());
    test_support::Xclip xclip;
    ASSERT_TRUE(xclip.set(text));
    const std::string other = std::string(c.member) == "clipboard" ? "multi_clipboards" : "clipboard";
    Json got;
    bool found = false;
    for (int i = 0; i < 5 && !found; ++i) {
      got = peer.expect(c.member, 10);
      ASSERT_EQ(got["ev"], "msg") << got.dump();
      for (const auto& skipped : got.value("skipped", Json::array())) EXPECT_NE(skipped, other);
      const Json& m = got["msg"][c.member];
      const Json item = c.member == std::string("clipboard") ? m : m.value("clipboards", Json::array()).at(0);
      found = item.value("content", "") == base64(text);
    }
    EXPECT_TRUE(found) << got.dump();
    peer.close();
    ASSERT_EQ(wait_ended(++sessions).size(), sessions);
  }
}

}  // namespace
