// Two engines over a simulated link: delivery through loss, duplication and
// reordering, window probing, dead links and the retransmission timer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kcp/sim.h"

namespace {

using kcp::sim::LinkProfile;
using kcp::sim::Pair;
using kcp::sim::transfer;

constexpr uint64_t kMiB = 1024 * 1024;

struct LinkCase {
  std::string name;
  LinkProfile profile;
  bool congestion_control = false;
  bool stream = true;
};

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, DeliversEveryByteInOrder) {
  const LinkCase& c = GetParam();
  kcp::Settings settings{.congestion_control = c.congestion_control, .stream = c.stream};
  for (uint64_t seed : {1u, 2u, 3u}) {
    Pair pair(seed, settings, c.profile, c.profile);
    const auto result = transfer(pair, kMiB, 120'000);
    EXPECT_TRUE(result.finished) << "seed " << seed << ": " << result.delivered << " bytes";
    EXPECT_TRUE(result.intact) << "seed " << seed;
    EXPECT_EQ(result.delivered, kMiB);
    EXPECT_EQ(pair.rejected(0) + pair.rejected(1), 0u);
    EXPECT_FALSE(pair.engine(0).dead());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kcp, LinkTest,
    ::testing::Values(LinkCase{"Clean", {}}, LinkCase{"Loss10", {.loss = 0.1}}, LinkCase{"Loss30", {.loss = 0.3}},
                      LinkCase{"Duplication", {.duplicate = 0.3}},
                      LinkCase{"Reordering", {.reorder = 0.5, .reorder_spread_ms = 40}},
                      LinkCase{"Everything", {.loss = 0.1, .duplicate = 0.1, .reorder = 0.3}},
                      LinkCase{"CongestionControlWithLoss", {.loss = 0.1, .reorder = 0.1}, true},
                      // 64 KiB writes, each one message of 56 segments.
                      LinkCase{"MessagesWithLoss", {.loss = 0.1, .reorder = 0.1}, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(KcpTransfer, EightMebibytesAtTenPercentLoss) {
  const LinkProfile lossy{.loss = 0.1, .delay_ms = 20};
  Pair pair(42, kcp::Settings{}, lossy, lossy);
  const auto result = transfer(pair, 8 * kMiB, 600'000);
  ASSERT_TRUE(result.finished) << result.delivered;
  EXPECT_TRUE(result.intact);
  EXPECT_EQ(result.delivered, 8 * kMiB);
  EXPECT_GT(pair.stats(0).dropped, 0u);
}

TEST(KcpTransfer, ClockWrapsDuringTheTransfer) {
  const LinkProfile lossy{.loss = 0.1};
  Pair pair(7, kcp::Settings{}, lossy, lossy, 0x2a3b4c5d, 0xFFFFFFFFu - 500);
  const auto result = transfer(pair, kMiB, 120'000);
  EXPECT_TRUE(result.finished);
  EXPECT_TRUE(result.intact);
  EXPECT_LT(pair.now(), 0x80000000u);  // it did wrap
}

TEST(KcpWindow, ZeroReceiveWindowIsProbedAndRecovers) {
  kcp::Settings settings{.receive_window = 128};
  Pair pair(5, settings, {}, {});
  kcp::Engine& writer = pair.engine(0);
  kcp::Engine& reader = pair.engine(1);
  const uint64_t total = 600 * 1176;  // far more than the reader's window holds
  std::vector<uint8_t> data(total);
  for (uint64_t i = 0; i < total; ++i) data[i] = kcp::sim::pattern_byte(i);
  ASSERT_TRUE(writer.send(data));

  // The reader does not read: the writer fills the window and stops.
  while (pair.now() < 2000) pair.step();
  EXPECT_EQ(writer.remote_window(), 0u);
  EXPECT_GT(writer.waiting_to_send(), 0u);
  const size_t stalled = writer.waiting_to_send();
  // It asks for the window, more and more rarely, and the reader answers.
  while (pair.now() < 60'000) pair.step();
  const uint64_t asks = pair.stats(0).commands[2];
  EXPECT_GE(asks, 2u);
  EXPECT_LE(asks, 6u);  // backed off: 7 s, then half as long again each time
  EXPECT_GE(pair.stats(1).commands[3], asks);
  EXPECT_EQ(writer.waiting_to_send(), stalled);
  EXPECT_FALSE(writer.dead());

  // The notice that the window opened is lost; only the next probe finds out.
  pair.drop_if = [](int from, std::span<const uint8_t>) { return from == 1; };
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  while (auto n = reader.recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  for (int i = 0; i < 5; ++i) pair.step();
  pair.drop_if = nullptr;
  EXPECT_EQ(writer.remote_window(), 0u);

  while (got.size() < total && pair.now() < 400'000) {
    pair.step();
    while (auto n = reader.recv(buf))
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ASSERT_EQ(got.size(), total);
  EXPECT_EQ(got, data);
  EXPECT_GT(pair.stats(0).commands[2], asks);
}

TEST(KcpDeadLink, SegmentSentDeadLinkTimesMarksTheLinkDead) {
  kcp::Settings settings{.dead_link = 8};
  Pair pair(9, settings, {.loss = 1.0}, {});
  ASSERT_TRUE(pair.engine(0).send(std::vector<uint8_t>(100, 1)));
  uint32_t pushes_at_death = 0;
  while (!pair.engine(0).dead() && pair.now() < 600'000) {
    pair.step();
    pushes_at_death = static_cast<uint32_t>(pair.stats(0).commands[0]);
  }
  EXPECT_TRUE(pair.engine(0).dead());
  EXPECT_EQ(pushes_at_death, 8u);
  EXPECT_FALSE(pair.engine(1).dead());
}

TEST(KcpDeadLink, DefaultLimitOnASilentPeer) {
  Pair pair(9, kcp::Settings{}, {.loss = 1.0}, {});
  ASSERT_TRUE(pair.engine(0).send(std::vector<uint8_t>(100, 1)));
  while (!pair.engine(0).dead() && pair.now() < 3'600'000) pair.step();
  EXPECT_TRUE(pair.engine(0).dead());
  EXPECT_EQ(pair.stats(0).commands[0], 20u);
}

TEST(KcpRetransmission, FastResendBeatsTheTimeout) {
  for (uint32_t fast_resend : {2u, 0u}) {
    kcp::Settings settings{.fast_resend = fast_resend};
    Pair pair(3, settings, {.delay_ms = 5}, {.delay_ms = 5});
    bool dropped = false;
    // Lose the first transmission of segment 0 only.
    pair.drop_if = [&](int from, std::span<const uint8_t> d) {
      if (from != 0 || dropped || d.size() < kcp::kHeaderSize || d[4] != 81) return false;
      dropped = true;
      return true;
    };
    const std::vector<uint8_t> segment(1176, 3);
    ASSERT_TRUE(pair.engine(0).send(segment));
    pair.step();
    ASSERT_TRUE(dropped);
    // Later segments trickle out, so their acknowledgements come in separate datagrams.
    for (int more = 0; more < 20 && !pair.engine(1).peek_size(); ++more) {
      ASSERT_TRUE(pair.engine(0).send(segment));
      pair.step();
    }
    while (!pair.engine(1).peek_size() && pair.now() < 5000) pair.step();
    if (fast_resend) {
      EXPECT_LT(pair.now(), 100u) << "resent on skipping acknowledgements";
    } else {
      EXPECT_GE(pair.now(), 200u) << "only the time-out resends";
    }
  }
}

struct RtoCase {
  bool no_delay;
  uint32_t one_way_ms;
  uint32_t min_rto;
  uint32_t max_rto;
};

TEST(KcpRetransmission, TimeoutFollowsTheRoundTripWithAFloor) {
  const std::vector<RtoCase> cases = {
      {true, 1, 30, 30},     // no-delay floor
      {false, 1, 100, 100},  // normal floor
      {true, 100, 180, 320},  // a 200 ms round trip, sampled at the last update before the ack
  };
  for (const auto& c : cases) {
    kcp::Settings settings{.no_delay = c.no_delay};
    Pair pair(11, settings, {.delay_ms = c.one_way_ms}, {.delay_ms = c.one_way_ms});
    // Several windows, so that many round trips are sampled.
    const auto result = transfer(pair, 4 * kMiB, 60'000);
    ASSERT_TRUE(result.finished);
    while (pair.engine(0).waiting_to_send() > 0) pair.step();
    EXPECT_GE(pair.engine(0).rto(), c.min_rto) << c.one_way_ms;
    EXPECT_LE(pair.engine(0).rto(), c.max_rto) << c.one_way_ms;
  }
}

}  // namespace
