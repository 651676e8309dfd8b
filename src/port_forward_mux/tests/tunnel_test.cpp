// Channels, windows and frame handling of a multiplexed port forward.

#include "port_forward_mux/tunnel.h"

#include <gtest/gtest.h>

#include "wyq_common/log.h"

namespace {

using namespace port_forward_mux;
using Clock = std::chrono::steady_clock;

struct Channel {
  CommandReceiver commands;
  ChannelEntry entry() {
    return ChannelEntry{commands.sender(), std::make_shared<SendWindow>(), std::make_shared<RecvWindow>(), false};
  }
};

message::PortForwardChannel opened(uint32_t id, bool success, std::string text, uint32_t window) {
  message::PortForwardChannel f;
  auto& o = f.mut_opened();
  o.channel_id = static_cast<int32_t>(id);
  o.success = success;
  o.message = std::move(text);
  o.window = window;
  return f;
}

message::PortForwardChannel data(uint32_t id, size_t len) {
  message::PortForwardChannel f;
  auto& d = f.mut_data();
  d.channel_id = static_cast<int32_t>(id);
  d.data = base::wire::Bytes(std::string(len, 'x'));
  return f;
}

message::PortForwardChannel close_frame(uint32_t id) {
  message::PortForwardChannel f;
  f.mut_close().channel_id = static_cast<int32_t>(id);
  return f;
}

message::PortForwardChannel window_update(uint32_t id, uint32_t add) {
  message::PortForwardChannel f;
  auto& w = f.mut_window_update();
  w.channel_id = static_cast<int32_t>(id);
  w.add = add;
  return f;
}

template <typename T>
bool next_is(CommandReceiver& r) {
  auto c = r.try_pop();
  return c && std::holds_alternative<T>(c->what);
}

TEST(PortForwardTunnel, IdsWrapAfterTheLastAndSkipLiveOnes) {
  Tunnel tunnel;
  Channel a, b, c, d;
  ASSERT_EQ(*tunnel.add_channel(a.entry()), 1u);  // the counter starts at 1
  tunnel.set_next_id(4294967295u);
  ASSERT_EQ(*tunnel.add_channel(b.entry()), 4294967295u);
  ASSERT_EQ(*tunnel.add_channel(c.entry()), 0u);
  // 1 is still live: skipped, not reused
  ASSERT_EQ(*tunnel.add_channel(d.entry()), 2u);
  tunnel.remove_channel(1);
  tunnel.set_next_id(1);
  Channel e;
  EXPECT_EQ(*tunnel.add_channel(e.entry()), 1u);  // free again once its entry is gone
}

TEST(PortForwardTunnel, RefusesTheChannelPastTheLimit) {
  Tunnel tunnel;
  std::vector<Channel> channels(MAX_CHANNELS + 1);
  for (size_t i = 0; i < MAX_CHANNELS; ++i) ASSERT_TRUE(tunnel.add_channel(channels[i].entry()));
  auto refused = tunnel.add_channel(channels.back().entry());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many port forward channels");
  EXPECT_EQ(tunnel.channel_count(), MAX_CHANNELS);
}

TEST(PortForwardTunnel, OpenedRaisesTheSendWindowOnce) {
  struct Case {
    uint32_t window;
    uint32_t credit_after;
  };
  const Case cases[] = {
      {0, 65536}, {65536, 65536}, {65537, 65537}, {100000, 100000}, {1000000, 262144}, {4294967295u, 262144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    Tunnel tunnel;
    Channel ch;
    const uint32_t id = *tunnel.add_channel(ch.entry());
    EXPECT_FALSE(tunnel.handle_frame(opened(id, true, "", c.window)));
    EXPECT_EQ(tunnel.channel(id)->send->credit(), c.credit_after);
    EXPECT_TRUE(tunnel.channel(id)->opened);
    // a second successful answer changes nothing
    EXPECT_FALSE(tunnel.handle_frame(opened(id, true, "", 200000)));
    EXPECT_EQ(tunnel.channel(id)->send->credit(), c.credit_after);
  }
}

TEST(PortForwardTunnel, SendWindowCapsAndKeepsOneWakeUp) {
  SendWindow w;
  w.add(4294967295u);  // saturates before the cap
  EXPECT_EQ(w.credit(), MAX_WINDOW);
  EXPECT_TRUE(w.try_take(MAX_WINDOW));
  EXPECT_FALSE(w.try_take(1));
  // the wake-up from add() was stored; a second wait finds none
  EXPECT_TRUE(w.wait_until(Clock::now()));
  EXPECT_FALSE(w.wait_until(Clock::now()));
}

TEST(PortForwardTunnel, DataCostsAtLeastSixtyFourBytes) {
  struct Case {
    size_t len;
    uint32_t cost;
  };
  for (const auto& c : {Case{0, 64}, Case{10, 64}, Case{64, 64}, Case{65, 65}, Case{65536, 65536}}) {
    EXPECT_EQ(frame_cost(c.len), c.cost) << c.len;
  }
  EXPECT_EQ(frame_cost(size_t{1} << 40), 4294967295u);

  Tunnel tunnel;
  Channel ch;
  const uint32_t id = *tunnel.add_channel(ch.entry());
  auto recv = tunnel.channel(id)->recv;
  ASSERT_TRUE(recv->take(MAX_WINDOW - 63));  // 63 bytes of credit left
  wyq_common::log::Capture logs;
  EXPECT_FALSE(tunnel.handle_frame(data(id, 10)));  // fits, but costs 64: an overrun
  EXPECT_TRUE(next_is<ChannelCommand::Abort>(ch.commands));
  EXPECT_FALSE(tunnel.has_channel(id));
  EXPECT_EQ(logs.count("port forward channel " + std::to_string(id) + " overran its window"), 1u);
}

TEST(PortForwardTunnel, DataReachesTheWriterWithinTheWindow) {
  Tunnel tunnel;
  Channel ch;
  const uint32_t id = *tunnel.add_channel(ch.entry());
  tunnel.handle_frame(data(id, 10));
  auto cmd = ch.commands.try_pop();
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(std::holds_alternative<ChannelCommand::Data>(cmd->what));
  EXPECT_EQ(std::get<ChannelCommand::Data>(cmd->what).payload.size(), 10u);
  EXPECT_EQ(tunnel.channel(id)->recv->credit(), MAX_WINDOW - 64);

  wyq_common::log::Capture logs;
  tunnel.handle_frame(data(77, 5));
  EXPECT_EQ(logs.count("port forward data for unknown channel 77"), 1u);

  // the writer has gone: the entry goes with the payload, silently
  ch.commands = CommandReceiver();
  tunnel.handle_frame(data(id, 10));
  EXPECT_FALSE(tunnel.has_channel(id));
}

TEST(PortForwardTunnel, WrittenBytesComeBackAsOneUpdateAtTheThreshold) {
  RecvWindow w;
  int updates = 0;
  uint32_t returned = 0;
  for (int i = 0; i < 2048; ++i) {
    ASSERT_TRUE(w.take(frame_cost(10)));
    if (auto back = w.written(frame_cost(10))) {
      ++updates;
      returned = *back;
      EXPECT_EQ(i, 2047);
    }
  }
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(returned, 131072u);
  EXPECT_EQ(w.consumed(), 0u);
  EXPECT_EQ(w.credit(), MAX_WINDOW);
}

TEST(PortForwardTunnel, CloseAndWindowUpdate) {
  Tunnel tunnel;
  Channel ch;
  const uint32_t id = *tunnel.add_channel(ch.entry());
  auto send = tunnel.channel(id)->send;
  ASSERT_TRUE(send->try_take(INITIAL_WINDOW));
  tunnel.handle_frame(window_update(id, 1000));
  EXPECT_EQ(send->credit(), 1000u);
  tunnel.handle_frame(window_update(999, 1000));  // unknown: ignored
  tunnel.handle_frame(close_frame(999));
  tunnel.handle_frame(close_frame(id));
  EXPECT_TRUE(next_is<ChannelCommand::Close>(ch.commands));
  EXPECT_FALSE(tunnel.has_channel(id));
  tunnel.handle_frame(window_update(id, 1000));
  EXPECT_EQ(send->credit(), 1000u);

  message::PortForwardChannel open;
  open.mut_open().channel_id = 5;
  wyq_common::log::Capture logs;
  EXPECT_FALSE(tunnel.handle_frame(open));
  EXPECT_EQ(logs.count("ignoring open for channel 5 on the controller"), 1u);
  EXPECT_FALSE(tunnel.handle_frame(message::PortForwardChannel{}));
}

TEST(PortForwardTunnel, RefusalsAreShownOncePerQuietSpell) {
  Tunnel tunnel;
  const auto t0 = Clock::now();
  auto refuse = [&](std::string text, Clock::time_point at) {
    Channel ch;
    const uint32_t id = *tunnel.add_channel(ch.entry());
    auto shown = tunnel.handle_frame(opened(id, false, std::move(text), 0), at);
    EXPECT_TRUE(next_is<ChannelCommand::Close>(ch.commands));
    EXPECT_FALSE(tunnel.has_channel(id));
    return shown;
  };
  EXPECT_EQ(refuse("Failed to connect", t0), "Failed to connect");
  EXPECT_EQ(refuse("Failed to connect", t0 + std::chrono::seconds(9)), std::nullopt);
  // seen again at 9 s: quiet only from then on
  EXPECT_EQ(refuse("Failed to connect", t0 + std::chrono::seconds(18)), std::nullopt);
  EXPECT_EQ(refuse("Failed to connect", t0 + std::chrono::seconds(28)), "Failed to connect");
  EXPECT_EQ(refuse("", t0 + std::chrono::seconds(60)), std::nullopt);
  // an unknown channel's refusal shows nothing
  EXPECT_FALSE(tunnel.handle_frame(opened(4242, false, "other", 0), t0));

  // at most eight different texts within the quiet time
  Tunnel fresh;
  int shown = 0;
  for (int i = 0; i < 10; ++i) {
    Channel ch;
    const uint32_t id = *fresh.add_channel(ch.entry());
    if (fresh.handle_frame(opened(id, false, "text " + std::to_string(i), 0), t0)) ++shown;
  }
  EXPECT_EQ(shown, 8);
}

TEST(PortForwardTunnel, CloseAllEndsEveryChannelAndSignals) {
  {
    Tunnel empty;
    auto signal = empty.closed_signal();
    const uint64_t seen = signal->version();
    empty.close_all();
    EXPECT_TRUE(empty.closed());
    EXPECT_GT(signal->version(), seen);
  }
  auto tunnel = std::make_unique<Tunnel>();
  Channel a, b;
  ASSERT_TRUE(tunnel->add_channel(a.entry()));
  ASSERT_TRUE(tunnel->add_channel(b.entry()));
  tunnel->close_all();
  EXPECT_EQ(tunnel->channel_count(), 0u);
  EXPECT_TRUE(a.commands.closed());
  EXPECT_TRUE(b.commands.closed());
  auto signal = tunnel->closed_signal();
  tunnel.reset();
  EXPECT_TRUE(signal->closed());  // released: watchers wake for good
}

}  // namespace
