// One engine against hand-made datagrams: the wire format, the checks on input,
// and the bounds on what a peer can make it keep.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kcp/kcp.h"

namespace {

constexpr uint32_t kConv = 0x01020304;

// The defaults form a valid empty push. In these tests 81 is a push, 82 an acknowledgement, 83 a
// window question and 84 its answer. Designated initializers and decode() both rely on the field
// order.
struct Seg {
  uint32_t conv = kConv;
  uint8_t cmd = 81;
  uint8_t frg = 0;
  uint16_t wnd = 1024;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  std::vector<uint8_t> data;
  std::optional<uint32_t> len;  // written instead of data.size() when set
};

// Least significant byte first, written out here so that an error in the engine's own byte order
// code would show instead of cancelling out.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The casts come before the shifts because a byte promoted to int and shifted by 24 could reach
// the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> encode(const std::vector<Seg>& segs) {
  std::vector<uint8_t> out;
  for (const Seg& s : segs) {
    put32(out, s.conv);
    out.push_back(s.cmd);
    out.push_back(s.frg);
    out.push_back(static_cast<uint8_t>(s.wnd));
    out.push_back(static_cast<uint8_t>(s.wnd >> 8));
    put32(out, s.ts);
    put32(out, s.sn);
    put32(out, s.una);
    put32(out, s.len.value_or(static_cast<uint32_t>(s.data.size())));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

// Meant for what the engine sends: len is not checked against the bytes left, so a malformed
// datagram must not be passed in.
std::vector<Seg> decode(const std::vector<uint8_t>& d) {
  std::vector<Seg> segs;
  for (size_t pos = 0; pos + kcp::kHeaderSize <= d.size();) {
    const uint8_t* p = d.data() + pos;
    // Positional, so it follows the order of the fields in Seg. len stays unset and the length
    // shows as data.size().
    Seg s{get32(p), p[4], p[5], static_cast<uint16_t>(p[6] | p[7] << 8), get32(p + 8), get32(p + 12), get32(p + 16)};
    const uint32_t len = get32(p + 20);
    s.data.assign(p + kcp::kHeaderSize, p + kcp::kHeaderSize + len);
    pos += kcp::kHeaderSize + len;
    segs.push_back(std::move(s));
  }
  return segs;
}

// Bytes that step by 7, as in 1, 8, 15, 22. As 7 and 256 share no factor, values repeat only after
// 256 bytes, and different seeds give different starts, so swapped blocks do not compare equal.
std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// An engine whose output lands in sent, one entry per datagram. The bytes are copied because the
// span is valid just during the callback.
class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(kcp::Settings settings = {})
      : engine(kConv, [this](std::span<const uint8_t> d) { sent.emplace_back(d.begin(), d.end()); }, settings) {}

  // Segments of all datagrams since the start or the last sent.clear(), in sending order.
  std::vector<Seg> sent_segments() const {
    std::vector<Seg> all;
    for (const auto& d : sent) {
      auto segs = decode(d);
      all.insert(all.end(), segs.begin(), segs.end());
    }
    return all;
  }

  // Declared before engine, whose callback writes to it, so it is built first and destroyed last.
  std::vector<std::vector<uint8_t>> sent;
  kcp::Engine engine;
};

// The first update() starts the schedule with nothing to send, so the data leaves at the next
// turn, 10 ms later, stamped with that time. It still counts as waiting afterwards because no
// acknowledgement has come.
TEST_F(EngineTest, FirstSendCarriesTheStandardHeader) {
  engine.update(5000);
  ASSERT_TRUE(engine.send(bytes(100)));
  engine.update(5010);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), kcp::kHeaderSize + 100);
  const auto segs = decode(sent[0]);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].conv, kConv);
  EXPECT_EQ(segs[0].cmd, 81);
  EXPECT_EQ(segs[0].frg, 0);
  EXPECT_EQ(segs[0].wnd, 1024);
  EXPECT_EQ(segs[0].ts, 5010u);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(segs[0].una, 0u);
  EXPECT_EQ(segs[0].data, bytes(100));
  EXPECT_EQ(engine.waiting_to_send(), 1u);
}

// Thirty writes of 100 bytes share segments: 1176 + 1176 + 648 = 3000. With the 24-byte header a
// full segment makes exactly 1200 bytes.
TEST_F(EngineTest, StreamModeFillsSegmentsAndDatagramsStayWithinTheMtu) {
  engine.update(0);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(engine.send(bytes(100, static_cast<uint8_t>(i))));
  engine.update(10);
  const auto segs = sent_segments();
  ASSERT_EQ(segs.size(), 3u);  // 3000 bytes in 1176-byte segments
  EXPECT_EQ(segs[0].data.size(), 1176u);
  EXPECT_EQ(segs[1].data.size(), 1176u);
  EXPECT_EQ(segs[2].data.size(), 648u);
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].sn, i);
    EXPECT_EQ(segs[i].frg, 0);
  }
  for (const auto& d : sent) EXPECT_LE(d.size(), 1200u);
}

// Sixty pushes arrive in one datagram and their acknowledgements wait for the next flush. Fifty
// headers fill 1200 bytes exactly, and the other ten take 240.
TEST_F(EngineTest, AcknowledgementsArePackedIntoFewDatagrams) {
  engine.update(0);
  std::vector<Seg> pushes;
  for (uint32_t sn = 0; sn < 60; ++sn) pushes.push_back(Seg{.ts = 100 + sn, .sn = sn, .data = bytes(10)});
  ASSERT_TRUE(engine.input(encode(pushes)));
  engine.update(10);
  // 60 acks of 24 bytes need two datagrams of at most 1200 bytes.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1200u);
  const auto segs = sent_segments();
  ASSERT_EQ(segs.size(), 60u);
  for (uint32_t sn = 0; sn < 60; ++sn) {
    EXPECT_EQ(segs[sn].cmd, 82);
    EXPECT_EQ(segs[sn].sn, sn);
    EXPECT_EQ(segs[sn].ts, 100 + sn);
    // All sixty were in order, so una has already passed the last. Nobody has read them, so they
    // also take sixty places from the window.
    EXPECT_EQ(segs[sn].una, 60u);
    EXPECT_EQ(segs[sn].wnd, 1024 - 60);
  }
  EXPECT_EQ(engine.peek_size(), 600u);
}

// Segments 1 and 2 are held while 0 is missing, and the repeated 1 must not be stored twice. When
// 0 arrives all three become readable at once, 15 bytes in sn order.
TEST_F(EngineTest, OutOfOrderSegmentsWaitForTheGap) {
  engine.update(0);
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 1, .data = bytes(5, 20)}, Seg{.sn = 2, .data = bytes(5, 30)}})));
  EXPECT_FALSE(engine.peek_size());
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 1, .data = bytes(5, 20)}})));  // duplicate
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 0, .data = bytes(5, 10)}})));
  std::vector<uint8_t> buf(100);
  auto got = engine.recv(buf);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 15u);
  std::vector<uint8_t> expected = bytes(5, 10);
  for (uint8_t seed : {20, 30}) {
    auto part = bytes(5, seed);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  buf.resize(15);
  EXPECT_EQ(buf, expected);
  // The first read took everything, so a stream read with room in its buffer reports kEmpty, not 0
  // bytes.
  EXPECT_EQ(engine.recv(buf).error(), kcp::RecvError::kEmpty);
}

// Reading 4 of 10 bytes leaves the segment at the front of the queue with its place remembered;
// the next read takes the other 6.
TEST_F(EngineTest, StreamReadsMaySplitASegment) {
  engine.update(0);
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 0, .data = bytes(10)}})));
  std::vector<uint8_t> a(4), b(100);
  ASSERT_EQ(engine.recv(a).value(), 4u);
  EXPECT_EQ(engine.peek_size(), 6u);
  ASSERT_EQ(engine.recv(b).value(), 6u);
  a.insert(a.end(), b.begin(), b.begin() + 6);
  EXPECT_EQ(a, bytes(10));
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct BadCase {
  std::string name;
  std::vector<uint8_t> datagram;
  kcp::InputError error;
};

// drop must not exceed the size, or the subtraction wraps.
std::vector<uint8_t> cut(std::vector<uint8_t> d, size_t drop) {
  d.resize(d.size() - drop);
  return d;
}

std::vector<uint8_t> with_tail(std::vector<uint8_t> d, size_t extra) {
  d.resize(d.size() + extra, 0);
  return d;
}

std::vector<BadCase> bad_cases() {
  using E = kcp::InputError;
  // One header and 8 bytes, 32 in all. Cutting 9 leaves 23, one short of a header, and a tail of
  // 23 zeros is likewise too short to be a second segment. Nothing has been sent in these tests,
  // so an acknowledgement of sn 0 or a una of 1 already goes too far. In the last two cases a
  // valid segment comes first and must be refused along with the bad one.
  const Seg good{.sn = 0, .data = bytes(8)};
  return {
      {"Empty", {}, E::kTruncated},
      {"ShorterThanAHeader", cut(encode({good}), 9), E::kTruncated},
      {"TrailingBytes", with_tail(encode({good}), 23), E::kTruncated},
      {"LengthBeyondDatagram", encode({Seg{.data = bytes(8), .len = 9}}), E::kBadLength},
      {"HugeLength", encode({Seg{.data = bytes(8), .len = 0xFFFFFFFF}}), E::kBadLength},
      {"PushAboveMtu", encode({Seg{.data = bytes(1177)}}), E::kBadLength},
      {"DataOnAck", encode({Seg{.cmd = 82, .data = bytes(4)}}), E::kBadLength},
      {"DataOnWindowAsk", encode({Seg{.cmd = 83, .data = bytes(4)}}), E::kBadLength},
      {"UnknownCommand", encode({Seg{.cmd = 85}}), E::kUnknownCommand},
      {"CommandZero", encode({Seg{.cmd = 0}}), E::kUnknownCommand},
      {"TooManyFragments", encode({Seg{.frg = 128, .data = bytes(8)}}), E::kBadFragment},
      {"FragmentOnAck", encode({Seg{.cmd = 82, .frg = 1}}), E::kBadFragment},
      {"AckOfUnsentSegment", encode({Seg{.cmd = 82, .sn = 0}}), E::kBadAcknowledgement},
      {"UnaBeyondSent", encode({Seg{.una = 1, .data = bytes(8)}}), E::kBadAcknowledgement},
      {"ConvMismatch", encode({Seg{.conv = kConv + 1, .data = bytes(8)}}), E::kConvMismatch},
      {"ConvMismatchInSecondSegment", encode({good, Seg{.conv = 7, .sn = 1, .data = bytes(8)}}), E::kConvMismatch},
      {"BadSegmentAfterGoodOnes", encode({good, Seg{.cmd = 90, .sn = 1}}), E::kUnknownCommand},
  };
}

// Runs on the fixture's default settings, where the largest push is 1176 bytes; the case one byte
// above that depends on it.
class BadDatagramTest : public EngineTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadDatagramTest, IsRejectedAndChangesNothing) {
  engine.update(0);
  const auto result = engine.input(GetParam().datagram);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().error) << kcp::describe(result.error());
  // Acknowledgements leave at a flush, so this turn is needed to show that none was recorded.
  engine.update(10);
  EXPECT_TRUE(sent.empty()) << "a rejected datagram must not be acknowledged";
  EXPECT_FALSE(engine.peek_size());
  EXPECT_FALSE(engine.last_input());
  EXPECT_EQ(engine.remote_window(), 1024u);
}

INSTANTIATE_TEST_SUITE_P(Engine, BadDatagramTest, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return info.param.name; });

// Uses datagrams from a real engine, so everything except the conversation number is valid.
TEST_F(EngineTest, DatagramFromAnotherConversationIsRejected) {
  std::vector<std::vector<uint8_t>> other_out;
  kcp::Engine other(kConv + 1, [&](std::span<const uint8_t> d) { other_out.emplace_back(d.begin(), d.end()); });
  other.update(0);
  ASSERT_TRUE(other.send(bytes(50)));
  other.update(10);
  ASSERT_EQ(other_out.size(), 1u);
  engine.update(0);
  EXPECT_EQ(engine.input(other_out[0]).error(), kcp::InputError::kConvMismatch);
  EXPECT_FALSE(engine.peek_size());
}

// With nothing received the window is sn 0 to 1023, so 1024 is the first one outside. By signed
// difference 0x80000000 also lies past the window's end. Such a datagram is accepted by input()
// but leaves nothing to acknowledge.
TEST_F(EngineTest, SegmentsOutsideTheReceiveWindowAreNeitherKeptNorAcknowledged) {
  engine.update(0);
  // Far ahead and far behind (a wrapped sn that is "before" rcv_nxt).
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 1024, .data = bytes(8)}, Seg{.sn = 0x80000000u, .data = bytes(8)}})));
  engine.update(10);
  for (const Seg& s : sent_segments()) EXPECT_NE(s.cmd, 82);
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 1023, .data = bytes(8)}})));  // last one inside
  engine.update(20);
  const auto segs = sent_segments();
  // Counts everything sent since the start, so the first flush must have sent nothing.
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].sn, 1023u);
}

// The queue takes 0 to 1023 and then rcv_nxt_ stands at 1024. The next 1024 wait in the receive
// buffer, and from 2048 on segments are ignored, although input() still succeeds.
TEST_F(EngineTest, AReaderThatStopsClosesTheWindowAndBoundsWhatIsKept) {
  engine.update(0);
  // Three windows' worth, in order, one segment per datagram; nobody reads.
  for (uint32_t sn = 0; sn < 3 * 1024; ++sn) ASSERT_TRUE(engine.input(encode({Seg{.sn = sn, .data = bytes(100)}})));
  // Counts the queue alone; segments held behind it are not readable yet.
  EXPECT_EQ(engine.peek_size(), 1024u * 100);
  engine.update(10);
  const auto segs = sent_segments();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().wnd, 0);
  // Acknowledged: the queue (0..1023) and the out-of-order window behind it (1024..2047).
  uint32_t highest = 0;
  for (const Seg& s : segs) highest = std::max(highest, s.sn);
  EXPECT_EQ(highest, 2047u);
  EXPECT_LE(segs.size(), 2u * 1024);
}

// Filling the queue makes the reported window 0. Reading one 10-byte segment frees one place, and
// the next flush announces it without any push arriving or the peer asking.
TEST_F(EngineTest, ReadingAfterAFullQueueTellsThePeerAtOnce) {
  engine.update(0);
  for (uint32_t sn = 0; sn < 1024; ++sn) ASSERT_TRUE(engine.input(encode({Seg{.sn = sn, .data = bytes(10)}})));
  engine.update(10);
  // Drops the 1024 acknowledgements, so that what follows holds the announcement alone.
  sent.clear();
  std::vector<uint8_t> buf(10);
  ASSERT_TRUE(engine.recv(buf));
  engine.update(20);
  const auto segs = sent_segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, 84);
  EXPECT_EQ(segs[0].wnd, 1);
}

// The question is noted by input() and answered at the next flush with the present window, all
// 1024 places here.
TEST_F(EngineTest, WindowAskIsAnswered) {
  engine.update(0);
  ASSERT_TRUE(engine.input(encode({Seg{.cmd = 83}})));
  engine.update(10);
  const auto segs = sent_segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, 84);
  EXPECT_EQ(segs[0].wnd, 1024);
}

// 10001 copies of one segment arrive before a flush. Each asks for an acknowledgement, but the
// list stops at two windows, 2048 entries.
TEST_F(EngineTest, DuplicateFloodKeepsPendingAcknowledgementsBounded) {
  engine.update(0);
  ASSERT_TRUE(engine.input(encode({Seg{.sn = 0, .data = bytes(1)}})));
  std::vector<Seg> dups(100, Seg{.sn = 0, .data = bytes(1)});
  const auto datagram = encode(dups);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(engine.input(datagram));
  engine.update(10);
  EXPECT_EQ(sent_segments().size(), 2u * 1024);
}

// The round trip is 1050 - 1010 = 40, taken from the latest update() because input() has no clock
// of its own. una 1 already removes the segment, and the sample is taken from ts regardless.
TEST_F(EngineTest, AcknowledgementRemovesTheSegmentAndSamplesTheRtt) {
  engine.update(1000);
  ASSERT_TRUE(engine.send(bytes(10)));
  engine.update(1010);
  ASSERT_EQ(engine.waiting_to_send(), 1u);
  engine.update(1050);
  ASSERT_TRUE(engine.input(encode({Seg{.cmd = 82, .ts = 1010, .sn = 0, .una = 1}})));
  EXPECT_EQ(engine.waiting_to_send(), 0u);
  // srtt 40, rttvar 20: rto = 40 + max(10, 80).
  EXPECT_EQ(engine.rto(), 120u);
}

// The segment first leaves at 10, then again at 210, 510 and 960. The loop moves by one flush
// interval, so these due times fall exactly on a flush.
TEST_F(EngineTest, UnacknowledgedSegmentIsResentWithGrowingTimeout) {
  engine.update(0);
  ASSERT_TRUE(engine.send(bytes(10)));
  std::vector<uint32_t> times;
  for (uint32_t now = 0; now < 2000; now += 10) {
    // A growing sent marks a sending, since this engine has nothing else to transmit.
    const size_t before = sent.size();
    engine.update(now);
    if (sent.size() != before) times.push_back(now);
  }
  // Initial rto 200, then growing by half in no-delay mode: 300, 450, 670.
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(times[1] - times[0], 200u);
  EXPECT_EQ(times[2] - times[1], 300u);
  EXPECT_EQ(times[3] - times[2], 450u);
}

TEST_F(EngineTest, CheckTellsWhenUpdateIsDue) {
  // Before the first update() there is no schedule, so the answer is to call at once.
  EXPECT_EQ(engine.check(77), 77u);
  engine.update(100);
  EXPECT_EQ(engine.check(100), 110u);
  EXPECT_EQ(engine.check(105), 110u);
  EXPECT_EQ(engine.check(110), 110u);
  ASSERT_TRUE(engine.send(bytes(10)));
  engine.update(110);
  // The resend is due at 310, later than the next flush, so the flush decides the answer.
  EXPECT_EQ(engine.check(111), 120u);
}

// The messages cover one short segment, an empty one, 5000 bytes in five fragments and exactly one
// full segment. The receiver must return each with its own size, and the empty one as a message of
// 0 bytes.
TEST(EngineMessageMode, EachSendIsOneMessage) {
  std::vector<std::vector<uint8_t>> wire;
  kcp::Settings settings{.stream = false};
  kcp::Engine a(kConv, [&](std::span<const uint8_t> d) { wire.emplace_back(d.begin(), d.end()); }, settings);
  kcp::Engine b(kConv, [](std::span<const uint8_t>) {}, settings);
  a.update(0);
  b.update(0);
  const std::vector<std::vector<uint8_t>> messages = {bytes(10), {}, bytes(5000, 3), bytes(1176, 9)};
  for (const auto& m : messages) ASSERT_TRUE(a.send(m));
  // One byte more than the fragment limit allows. Nothing of it is queued, so the receiver still
  // sees just the four messages.
  EXPECT_EQ(a.send(bytes(kcp::kMaxFragments * 1176 + 1)).error(), kcp::SendError::kMessageTooLarge);
  a.update(10);
  for (const auto& d : wire) ASSERT_TRUE(b.input(d));
  std::vector<uint8_t> small(100);
  for (const auto& m : messages) {
    ASSERT_EQ(b.peek_size(), m.size());
    if (m.size() > small.size()) {
      // A buffer that is too small leaves the whole message in place, and the next peek_size()
      // gives the same size.
      EXPECT_EQ(b.recv(small).error(), kcp::RecvError::kBufferTooSmall);
      EXPECT_EQ(b.peek_size(), m.size());
    }
    std::vector<uint8_t> buf(8000);
    auto got = b.recv(buf);
    ASSERT_TRUE(got);
    buf.resize(*got);
    EXPECT_EQ(buf, m);
  }
  EXPECT_FALSE(b.peek_size());
}

// Fields not named in a case keep their defaults in both in and out, so each case also checks that
// clamping one setting leaves the other compared ones alone.
struct ClampCase {
  kcp::Settings in;
  kcp::Settings out;
};

TEST(EngineSettings, OutOfRangeValuesAreClamped) {
  const std::vector<ClampCase> cases = {
      {{.mtu = 10}, {.mtu = kcp::kMinMtu}},
      {{.mtu = 1 << 20}, {.mtu = kcp::kMaxMtu}},
      {{.send_window = 0, .receive_window = 1}, {.send_window = 1, .receive_window = kcp::kMaxFragments}},
      {{.send_window = 1 << 20, .receive_window = 1 << 20}, {.send_window = 65535, .receive_window = 65535}},
      {{.interval = 1}, {.interval = 10}},
      {{.interval = 100000}, {.interval = 5000}},
      {{.dead_link = 0}, {.dead_link = 1}},
  };
  for (const auto& c : cases) {
    kcp::Engine e(kConv, [](std::span<const uint8_t>) {}, c.in);
    // Reads back what the constructor stored, which is the clamped copy and not the settings
    // passed in.
    const kcp::Settings& s = e.settings();
    EXPECT_EQ(s.mtu, c.out.mtu);
    EXPECT_EQ(s.send_window, c.out.send_window);
    EXPECT_EQ(s.receive_window, c.out.receive_window);
    EXPECT_EQ(s.interval, c.out.interval);
    EXPECT_EQ(s.dead_link, c.out.dead_link);
  }
}

}  // namespace
