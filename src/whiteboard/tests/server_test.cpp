// The overlay's IPC server against real clients on "_whiteboard", with the
// overlay's loop played by a proxy that records what reaches it.

#include "whiteboard/server.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "eventually.h"
#include "ipc/connection.h"
#include "ipc_channel_support.h"
#include "whiteboard/loop_proxy.h"
#include "wyq_common/log.h"

namespace whiteboard {
namespace {

using namespace std::chrono_literals;

class RecordingLoop : public LoopProxy {
 public:
  bool post(EventPair pair) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    pairs_.push_back(std::move(pair));
    return true;
  }
  std::vector<EventPair> pairs() const {
    std::lock_guard lock(mu_);
    return pairs_;
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<EventPair> pairs_;
  bool ended_ = false;
};

// The IPC thread as the overlay runs it; joined so a test sees it end.
class OverlayServer : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
  }
  void TearDown() override {
    stop_server();
    ipc_test::ChannelTest::TearDown();
  }
  void start_server() {
    channel::Mailbox<std::monostate> stop;
    stop_ = std::move(stop.tx);
    thread_ = std::thread(
        [rx = std::move(stop.rx), loop = loop_]() mutable { server::ipc_thread_main(std::move(rx), loop); });
  }
  void stop_server() {
    stop_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // A client connection on the test's own loop; retried while the listener starts.
  ipc::Connection dial() {
    for (int i = 0; i < 200; ++i) {
      auto c = test::run(io_, ipc::connect(1000, server::kChannel));
      if (c) return std::move(*c);
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no whiteboard listener";
    std::abort();
  }
  void send(ipc::Connection& c, EventPair pair) {
    const ipc::Data data{ipc::Data::Whiteboard{std::move(pair)}};
    ASSERT_TRUE(test::run(io_, c.send(data)));
  }
  bool exits_reach(size_t n) {
    return test::eventually(
        [&] {
          size_t exits = 0;
          for (const auto& p : loop_->pairs()) exits += std::holds_alternative<CustomEvent::Exit>(std::get<1>(p).value);
          return exits >= n;
        },
        5s);
  }

  std::shared_ptr<RecordingLoop> loop_ = std::make_shared<RecordingLoop>();
  asio::io_context io_;
  std::optional<server::StopSender> stop_;
  std::thread thread_;
};

TEST_F(OverlayServer, PairsArriveInOrderAndEveryEndedClientPostsExit) {
  wyq_common::log::Capture logs;
  start_server();
  const auto move = cursor_event("3-cursor", {100, 200.5f, 0xFF00FF00, 0, "anna"});
  {
    auto a = dial();
    auto b = dial();
    send(a, move);
    // Other variants on this channel are ignored.
    const ipc::Data theme{ipc::Data::Theme{"dark"}};
    ASSERT_TRUE(test::run(io_, a.send(theme)));
    send(a, clear_event("3-cursor"));
    send(a, {"9-cursor", CustomEvent{CustomEvent::Exit{}}});
    // The overlay closes the connection after Exit, whatever its key.
    auto eof = test::run(io_, a.next_timeout(2000));
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().message, ipc::kResetByPeer);
    ASSERT_TRUE(exits_reach(1));
    EXPECT_EQ(loop_->pairs(), (std::vector<EventPair>{move, clear_event("3-cursor"), exit_event()}));
    // The other client is still served; then it dies without a word.
    send(b, cursor_event("4-cursor", {1, 2, 0xFF0000FF, 1, "bo"}));
  }
  ASSERT_TRUE(exits_reach(2));
  EXPECT_TRUE(test::eventually([&] { return logs.count("whiteboard ipc connection closed: reset by the peer") == 1; }));
  EXPECT_EQ(logs.count("whiteboard ipc connection closed"), 1u);
  auto got = loop_->pairs();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<0>(got[3]), "4-cursor");
  EXPECT_EQ(got[4], exit_event());
}

TEST_F(OverlayServer, AnInvalidFrameEndsThatConnection) {
  start_server();
  for (const char* frame :
       {R"({"t":"Whiteboard","c":["3-cursor",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":0}}]})",
        R"({"t":"Whiteboard","c":["3-cursor",{"t":"Cursor","c":{"x":null,"y":2,"argb":3,"btns":0,"text":""}}]})",
        "not json"}) {
    const size_t before = loop_->pairs().size();
    auto c = dial();
    std::string text(frame);
    ASSERT_TRUE(test::run(io_, c.send_raw(ipc::Bytes(text.begin(), text.end()))));
    EXPECT_FALSE(test::run(io_, c.next_timeout(2000))) << frame;
    ASSERT_TRUE(test::eventually([&] { return loop_->pairs().size() == before + 1; }, 5s)) << frame;
    EXPECT_EQ(loop_->pairs().back(), exit_event()) << frame;
  }
}

TEST_F(OverlayServer, StoppingDropsClientsWithoutExitAndAnEndedLoopIsNoFault) {
  wyq_common::log::Capture logs;
  start_server();
  auto c = dial();
  loop_->end();
  // Posting into an ended loop only drops the pair; reading goes on.
  send(c, cursor_event("3-cursor", {1, 2, 3, 0, ""}));
  send(c, clear_event("3-cursor"));
  ASSERT_TRUE(test::eventually([&] { return logs.count_containing("not delivered") == 2; }, 5s));
  stop_server();
  EXPECT_EQ(logs.count("Exiting IPC"), 1u);
  EXPECT_TRUE(loop_->pairs().empty());
  EXPECT_EQ(logs.count_containing("whiteboard ipc connection closed"), 0u);
}

TEST_F(OverlayServer, AListenerThatCannotStartPostsExit) {
  // A socket path beyond what a Unix address holds.
  wyq_common::config::set_app_name(app_ + std::string(120, 'w'));
  wyq_common::log::Capture logs;
  start_server();
  ASSERT_TRUE(exits_reach(1));
  EXPECT_EQ(loop_->pairs(), std::vector<EventPair>{exit_event()});
  EXPECT_EQ(logs.count_containing("Failed to start whiteboard ipc server: "), 1u);
  // The thread has ended on its own; the stop channel finds no one.
  thread_.join();
}

}  // namespace
}  // namespace whiteboard
