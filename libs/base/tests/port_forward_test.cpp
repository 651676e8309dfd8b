#include <gmock/gmock.h>

#include <set>

#include "base/port_forward/channel.h"
#include "message.wyq.h"
#include "wire_test_util.h"

namespace {

using namespace base::port_forward;
using wire_test::decode_error;
using wire_test::encode_hex;
using wire_test::hex;

TEST(PortForwardWire, OpenFrame) {
  auto frame = open_frame(1, "localhost", 3389);
  EXPECT_EQ(encode_hex(frame.open()), "08 01 12 09 6c 6f 63 61 6c 68 6f 73 74 18 bd 1a 20 80 80 10");
  EXPECT_EQ(encode_hex(frame), "0a 14 08 01 12 09 6c 6f 63 61 6c 68 6f 73 74 18 bd 1a 20 80 80 10");
  message::Message envelope;
  envelope.set_port_forward_channel(frame);
  EXPECT_THAT(encode_hex(envelope), testing::StartsWith("8a 02 16 0a 14"));
}

TEST(PortForwardWire, SmallFrames) {
  struct Case {
    message::PortForwardChannel frame;
    std::string bytes;
  } cases[] = {
      {window_update_frame(1, 131072), "2a 06 08 01 10 80 80 08"},
      {close_frame(1), "22 02 08 01"},
      {close_frame(0), "22 00"},
      {opened_frame(7), "12 08 08 07 10 01 20 80 80 10"},
      {refused_frame(7, "x"), "12 05 08 07 1a 01 78"},  // success false and window 0 are not written
      {data_frame(2, std::vector<uint8_t>{0xaa}), "1a 05 08 02 12 01 aa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_hex(c.frame), c.bytes);
    auto back = message::PortForwardChannel::parse_from_bytes(hex(c.bytes));
    ASSERT_TRUE(back) << c.bytes;
    EXPECT_EQ(*back, c.frame) << c.bytes;
  }
}

TEST(PortForwardWire, IdAndWindowRanges) {
  EXPECT_EQ(encode_hex(close_frame(-1).close()), "08 ff ff ff ff ff ff ff ff ff 01");
  struct Case {
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"08 ff ff ff ff ff ff ff ff ff 01", "ok"},
      {"20 ff ff ff ff 0f", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<message::PortForwardOpen>(c.bytes), c.outcome);
  EXPECT_NE(decode_error<message::PortForwardOpen>("08 80 80 80 80 08"), "ok");  // 2^31
  EXPECT_NE(decode_error<message::PortForwardOpen>("20 80 80 80 80 10"), "ok");  // 2^32
  EXPECT_NE(decode_error<message::PortForwardWindowUpdate>("10 80 80 80 80 10"), "ok");
  auto open = message::PortForwardOpen::parse_from_bytes(hex("20 ff ff ff ff 0f"));
  EXPECT_EQ(open->window, 4294967295u);
}

TEST(PortForwardWire, LaterMemberWins) {
  auto frame = message::PortForwardChannel::parse_from_bytes(hex("0a 02 08 01 1a 05 08 01 12 01 61"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->union_case(), message::PortForwardChannel::UnionCase::kData);
}

TEST(PortForwardCharging, Costs) {
  struct Case {
    size_t size;
    uint64_t cost;
  } cases[] = {{0, 64}, {1, 64}, {64, 64}, {65, 65}, {65536, 65536}};
  for (const auto& c : cases) EXPECT_EQ(cost(c.size), c.cost) << c.size;
}

TEST(PortForwardCharging, InitialCreditIsClamped) {
  struct Case {
    uint32_t window;
    uint64_t credit;
  } cases[] = {{0, 65536}, {1000, 65536}, {100000, 100000}, {262144, 262144}, {1000000, 262144}};
  for (const auto& c : cases) EXPECT_EQ(ChannelWindow::acceptor(c.window).send_credit(), c.credit) << c.window;
}

TEST(PortForwardCharging, OpenedAddsOnlyAboveTheInitialWindow) {
  struct Case {
    uint32_t window;
    uint64_t credit;
  } cases[] = {{262144, 262144}, {65537, 65537}, {65536, 65536}, {0, 65536}};
  for (const auto& c : cases) {
    auto w = ChannelWindow::opener();
    w.on_opened(c.window);
    EXPECT_EQ(w.send_credit(), c.credit) << c.window;
  }
}

TEST(PortForwardCharging, SendingWaitsForCredit) {
  auto w = ChannelWindow::opener();
  EXPECT_EQ(w.read_limit(), 65536u);
  w.on_sent(65536 - 100);
  EXPECT_TRUE(w.can_read());
  EXPECT_EQ(w.read_limit(), 100u);
  w.on_sent(1);  // costs 64
  EXPECT_EQ(w.send_credit(), 36u);
  EXPECT_FALSE(w.can_read());
  w.on_window_update(28);
  EXPECT_TRUE(w.can_read());
  EXPECT_EQ(w.read_limit(), 64u);
}

TEST(PortForwardCharging, ReceivingAndReplenishing) {
  // The controlled side before its target connection exists.
  auto w = ChannelWindow::acceptor(262144);
  EXPECT_EQ(w.receive_window(), 65536u);
  EXPECT_TRUE(w.on_received(65536 - 64));
  EXPECT_TRUE(w.on_received(1));
  EXPECT_FALSE(w.on_received(1));  // more than INITIAL_WINDOW before opened
  EXPECT_EQ(w.receive_window(), 0u);
  w.on_connected();
  EXPECT_EQ(w.receive_window(), 196608u);

  auto r = ChannelWindow::opener();
  EXPECT_EQ(r.receive_window(), 262144u);
  ASSERT_TRUE(r.on_received(65536));
  ASSERT_TRUE(r.on_received(65535));
  EXPECT_EQ(r.on_written(65536), std::nullopt);
  EXPECT_EQ(r.on_written(65535), std::nullopt);  // 131071 does not exceed the threshold
  EXPECT_EQ(r.on_written(1), std::optional<uint32_t>(131135));
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.receive_window(), 262144u - 131071u + 131135u);
  EXPECT_FALSE(r.on_received(300000));  // an overrun leaves the window as it was
  EXPECT_EQ(r.receive_window(), 262144u - 131071u + 131135u);
}

TEST(PortForwardCharging, CreditSaturates) {
  ChannelWindow w(UINT64_MAX - 5, 0);
  w.on_window_update(UINT32_MAX);
  EXPECT_EQ(w.send_credit(), 262144u);
}

TEST(PortForwardTarget, Resolution) {
  struct Case {
    std::string host;
    int32_t port;
    std::string text;
    std::string display;
  } cases[] = {
      {"RDP", 0, "localhost:3389", "RDP"},
      {"", 22, "localhost:22", "localhost:22"},
      {"RDP", 5, "RDP:5", "RDP:5"},
      {"10.0.0.2", 80, "10.0.0.2:80", "10.0.0.2:80"},
      // an IPv6 literal keeps its port apart, bracketed or not
      {"::1", 22, "[::1]:22", "[::1]:22"},
      {"[fe80::1]", 22, "[fe80::1]:22", "[fe80::1]:22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_text(c.host, c.port), c.text);
    EXPECT_EQ(target_display(c.host, c.port), c.display);
  }
  EXPECT_EQ(resolve_target("RDP", 0), (Target{"localhost", 3389}));
  EXPECT_EQ(connect_failed_text("RDP", 0), "Failed to access remote RDP. Please make sure it is reachable/open.");
  EXPECT_EQ(connect_failed_text("h", 1), "Failed to access remote h:1. Please make sure it is reachable/open.");
}

TEST(PortForwardAccept, ChecksInOrder) {
  using Kind = OpenDecision::Kind;
  message::PortForwardOpen rdp = open_frame(1, "RDP", 0).open();
  message::PortForwardOpen other = open_frame(1, "db", 5432).open();
  const Target login{"localhost", 3389};
  struct Case {
    OpenContext context;
    const message::PortForwardOpen* open;
    Kind kind;
    std::string_view refusal;
  } cases[] = {
      {{true, 0, false, login}, &rdp, Kind::kAccept, {}},
      {{false, 256, true, login}, &other, Kind::kRefuse, kNoPermission},
      {{true, 256, true, login}, &other, Kind::kRefuse, kTooManyChannels},
      {{true, 255, true, login}, &other, Kind::kIgnore, {}},
      {{true, 255, false, login}, &other, Kind::kRefuse, kNotAuthorized},
      {{true, 0, false, {"localhost", 3389}}, &rdp, Kind::kAccept, {}},
  };
  for (const auto& c : cases) {
    auto d = decide_open(*c.open, c.context);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.refusal, c.refusal);
  }
  EXPECT_EQ(kNoPermission, "No permission of IP tunneling");
  EXPECT_EQ(kTooManyChannels, "Too many port forward channels");
  EXPECT_EQ(kNotAuthorized, "Port forward target not authorized");
}

TEST(PortForwardIds, CounterSkipsLiveIds) {
  std::set<int32_t> live{2, 3};
  uint32_t counter = 1;
  auto is_live = [&](int32_t id) { return live.contains(id); };
  EXPECT_EQ(next_channel_id(counter, is_live), 1);
  EXPECT_EQ(next_channel_id(counter, is_live), 4);
  counter = 0x7fffffff;
  EXPECT_EQ(next_channel_id(counter, is_live), INT32_MAX);
  EXPECT_EQ(next_channel_id(counter, is_live), INT32_MIN);  // past 2^31 the id is negative
}

}  // namespace
