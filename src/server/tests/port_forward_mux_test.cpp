// The multiplexed port forward's state.

#include "server/connection/forward/port_forward_mux.h"

#include <gtest/gtest.h>

#include "wyq_common/log.h"

namespace {

using namespace server;
using namespace server::port_forward_mux;

TEST(MuxState, NeedsTheMainQueueAndClosesItsWatchWhenReleased) {
  EXPECT_FALSE(MuxState::make(std::nullopt, "127.0.0.1:22").has_value());

  QueueReceiver main;
  auto made = MuxState::make(main.sender(), "127.0.0.1:22");
  ASSERT_TRUE(made.has_value());
  auto state = *made;
  EXPECT_EQ(state->target(), "127.0.0.1:22");
  EXPECT_EQ(state->channel_count(), 0u);
  EXPECT_TRUE(state->main_sender().receiver_alive());

  auto watch = state->changes();
  const uint64_t seen = watch->version();
  EXPECT_FALSE(watch->closed());
  state.reset();
  made.reset();
  EXPECT_TRUE(watch->closed());
  EXPECT_TRUE(watch->wait_past(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(main.closed());  // the state held the last sender of the main queue
}

}  // namespace

namespace {

using namespace server;
using namespace server::port_forward_mux;

message::PortForwardChannel open_frame(int32_t id, std::string host, int32_t port, uint32_t window = 262144) {
  message::PortForwardChannel f;
  auto& o = f.mut_open();
  o.channel_id = id;
  o.host = std::move(host);
  o.port = port;
  o.window = window;
  return f;
}

// The controlled side with its replies and started channel tasks in view.
struct Controlled {
  QueueReceiver main;
  std::shared_ptr<MuxState> state;
  std::vector<ChannelStart> started;
  explicit Controlled(std::string target = "localhost:22") : state(*MuxState::make(main.sender(), std::move(target))) {}
  void frame(const message::PortForwardChannel& f, bool allowed = true) {
    state->handle_frame(f, allowed, [&](ChannelStart s) { started.push_back(std::move(s)); });
  }
  // The refusal text of the next reply, "" for none.
  std::string refusal() {
    auto item = main.try_pop();
    if (!item) return "";
    const auto& opened = item->message->port_forward_channel().opened();
    EXPECT_FALSE(opened.success);
    EXPECT_EQ(opened.window, 0u);
    return opened.message;
  }
};

TEST(MuxStateFrames, OpenClampsThePeersWindow) {
  struct Case {
    uint32_t window;
    uint32_t send_credit;
  };
  for (const auto& c : {Case{1000, 65536}, Case{100000, 100000}, Case{10000000, 262144}}) {
    Controlled side;
    side.frame(open_frame(3, "localhost", 22, c.window));
    ASSERT_EQ(side.started.size(), 1u);
    EXPECT_EQ(side.started[0].send->credit(), c.send_credit);
    EXPECT_EQ(side.started[0].recv->credit(), INITIAL_WINDOW);
    EXPECT_EQ(side.started[0].target, "localhost:22");
    EXPECT_EQ(side.refusal(), "");  // the task answers once it has connected
  }
}

TEST(MuxStateFrames, OpenRefusals) {
  Controlled side;
  wyq_common::log::Capture logs;
  side.frame(open_frame(1, "10.0.0.9", 22));
  EXPECT_EQ(side.refusal(), "Port forward target not authorized");
  EXPECT_EQ(logs.count("port forward channel 1 asked for 10.0.0.9:22 on a tunnel logged in for localhost:22"), 1u);
  side.frame(open_frame(2, "", 22));  // an empty host is localhost
  ASSERT_EQ(side.started.size(), 1u);

  side.frame(open_frame(2, "localhost", 22));  // still connecting: no answer, no change
  EXPECT_EQ(side.refusal(), "");
  EXPECT_EQ(logs.count("ignoring open for live channel 2"), 1u);
  EXPECT_EQ(side.started.size(), 1u);

  // 256 live channels; the 257th open is refused
  for (int32_t id = 3; id <= 258; ++id) side.frame(open_frame(id, "localhost", 22));
  EXPECT_EQ(side.started.size(), 256u);
  EXPECT_EQ(side.refusal(), "Too many port forward channels");
  side.frame(open_frame(300, "localhost", 22), false);
  EXPECT_EQ(side.refusal(), "No permission of IP tunneling");
  // a channel whose task has ended is purged by the next open
  side.started.erase(side.started.begin());
  side.frame(open_frame(301, "localhost", 22));
  EXPECT_EQ(side.refusal(), "");
  EXPECT_EQ(side.started.size(), 256u);
  EXPECT_FALSE(side.state->has_channel(2));
}

TEST(MuxStateFrames, AnIpv6TargetMatchesBracketedOrNot) {
  Controlled side("[::1]:22");
  side.frame(open_frame(1, "::1", 22));
  side.frame(open_frame(2, "[::1]", 22));
  ASSERT_EQ(side.started.size(), 2u);
  EXPECT_EQ(side.started[0].target, "[::1]:22");
  side.frame(open_frame(3, "::2", 22));
  EXPECT_EQ(side.refusal(), "Port forward target not authorized");
}

TEST(MuxStateFrames, RdpTargetKeepsItsFlag) {
  Controlled side("localhost:3389");
  side.frame(open_frame(7, "RDP", 0));
  ASSERT_EQ(side.started.size(), 1u);
  EXPECT_TRUE(side.started[0].rdp);
  EXPECT_EQ(side.started[0].target, "localhost:3389");
}

TEST(MuxStateFrames, EarlyDataWithinTheInitialWindowThenOverrun) {
  Controlled side;
  side.frame(open_frame(5, "localhost", 22));
  ASSERT_EQ(side.started.size(), 1u);
  auto& task = side.started[0];
  message::PortForwardChannel one;
  one.mut_data().channel_id = 5;
  one.mut_data().data = base::wire::Bytes{0x41};
  for (int i = 0; i < 1024; ++i) side.frame(one);
  EXPECT_EQ(task.commands.size(), 1024u);
  EXPECT_EQ(task.recv->credit(), 0u);
  wyq_common::log::Capture logs;
  side.frame(one);
  EXPECT_EQ(logs.count("port forward channel 5 overran its window"), 1u);
  EXPECT_FALSE(side.state->has_channel(5));
  EXPECT_EQ(task.commands.size(), 1025u);  // the last command is the abort
}

TEST(MuxStateFrames, CloseAndWindowUpdate) {
  Controlled side;
  side.frame(open_frame(9, "localhost", 22, 0));
  ASSERT_EQ(side.started.size(), 1u);
  message::PortForwardChannel update;
  update.mut_window_update().channel_id = 9;
  update.mut_window_update().add = 1 << 20;
  side.frame(update);
  EXPECT_EQ(side.started[0].send->credit(), MAX_WINDOW);

  message::PortForwardChannel close;
  close.mut_close().channel_id = 9;
  side.frame(close);
  auto cmd = side.started[0].commands.try_pop();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<ChannelCommand::Close>(cmd->what));

  wyq_common::log::Capture logs;
  side.frame(close);
  side.frame(update);
  EXPECT_EQ(logs.count("port forward close for unknown channel 9"), 1u);
  EXPECT_EQ(logs.count("port forward window update for unknown channel 9"), 1u);
}

}  // namespace
