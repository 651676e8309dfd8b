/*
 * Tests the AV1 encoder and decoder, from control values and buffer layouts up to whole streams.
 * Small helpers make synthetic pictures, convert them to the encoder's input format and encode
 * them, and the decoder tests feed on the resulting streams. The speed-test fixture drives the
 * verdict that decides whether AV1 is negotiated, with invented times or a fake clock. The larger
 * tests capture a painted X screen and compare the decoded picture with the input, and check that
 * healing a region keeps encoder and decoder on identical pictures.
 */
#include "kestrel/codec/aom.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "heal_scene.h"
#include "alloc_counter.h"
#include "kestrel/capture/capturer.h"
#include "kestrel/codec/convert.h"
#include "platform/command.h"
#include "scoped_env.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "xvfb.h"

namespace kestrel::common::aom {
namespace {

using namespace std::chrono_literals;
using codec::AomEncoderConfig;
using wyq_common::config::Config;
namespace fs = std::filesystem;

// Forces the codec thread count for one scope.
class ForcedThreads {
 public:
  explicit ForcedThreads(uint32_t n) {
    // The probe reports twice the wanted thread count, 64 GiB and no load. For n = 4 the first
    // field is 8, and the creation test below expects 4 threads from that.
    codec::set_machine_load_probe([n] { return codec::MachineLoad{2ull * n, 64ull << 30, 0.0}; });
  }
  // The probe is process-wide, so leaving it set would carry the forced count into later tests.
  ~ForcedThreads() { codec::set_machine_load_probe(nullptr); }
};

// Returns null after recording the failure, so callers assert on the pointer. The error text is
// only evaluated when the expectation fails, because reading error() of a success is not allowed.
std::unique_ptr<AomEncoder> make_encoder(uint32_t w, uint32_t h, bool i444 = false, float q = 1.0f) {
  auto e = AomEncoder::create(AomEncoderConfig{w, h, q, std::nullopt}, i444);
  EXPECT_TRUE(e) << e.error().what();
  return e ? std::move(*e) : nullptr;
}

// A BGRA picture with a smooth background and a square that moves with `i`.
std::vector<uint8_t> synthetic_bgra(size_t w, size_t h, int i) {
  std::vector<uint8_t> px(w * h * 4);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(y * w + x) * 4];
      // The square is 40 columns wide on rows 10 to 49 and moves 3 pixels per picture. At width
      // 320, picture 100 starts at column 300 and is cut off at the edge; picture 107 starts again
      // at column 1.
      const bool square = x >= size_t(i) * 3 % w && x < size_t(i) * 3 % w + 40 && y >= 10 && y < 50;
      p[0] = square ? 240 : uint8_t(x * 255 / w);
      p[1] = square ? 30 : uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y) / 4);
      p[3] = 255;
    }
  return px;
}

std::vector<uint8_t> to_input(const std::vector<uint8_t>& bgra, size_t w, size_t h, const codec::EncodeInputFormat& f) {
  const size_t stride = w * 4;
  // The rows are tightly packed, w * 4 bytes each; any padding the encoder wants is added by the
  // conversion into dst.
  convert::FrameRef ref(bgra, w, h, std::span<const size_t>(&stride, 1), PixelFormat::BGRA);
  std::vector<uint8_t> dst, mid;
  auto out = convert::frame_to_yuv(ref, f, dst, mid);
  EXPECT_TRUE(out) << out.error().what();
  return dst;
}

// Encodes moving pictures 33 ms apart and collects their frames. It stops at the first failure, so
// callers check the number of frames before they index the result.
std::vector<message::EncodedVideoFrame> encode_stream(AomEncoder& e, size_t w, size_t h, int frames) {
  std::vector<message::EncodedVideoFrame> out;
  for (int i = 0; i < frames; ++i) {
    auto vf = e.encode_to_message(to_input(synthetic_bgra(w, h, i), w, h, e.input_format()), i * 33);
    EXPECT_TRUE(vf) << vf.error().what();
    if (!vf) break;
    for (const auto& f : vf->av1s().frames) out.push_back(f);
  }
  return out;
}

TEST(AomControls, FollowPictureSizeAndThreads) {
  struct Case {
    uint32_t w, h, threads;
    int speed;
    int tile_control, tiles;
    int superblock;
  };
  constexpr int kCols = 33, kRows = 34;
  // The speed steps at 230400 pixels: 480x480 and 640x360 still get 9, while one more column at
  // 481x480 gives 10. The tile value is a base-2 logarithm rounded up, so 2 threads give 1, 3 or 4
  // give 2 and 8 give 3. The superblock value depends on size and threads together: 1280x720 has 0
  // with four threads but 2 with three.
  const Case cases[] = {
      {320, 180, 1, 8, kCols, 0, 2},  {480, 480, 1, 9, kCols, 0, 2},   {481, 480, 1, 10, kCols, 0, 2},
      {640, 480, 4, 10, kRows, 2, 2}, {640, 360, 4, 9, kRows, 2, 2},   {640, 480, 2, 10, kCols, 1, 2},
      {1280, 720, 4, 10, kCols, 2, 0}, {1280, 720, 2, 10, kCols, 1, 2}, {1280, 720, 3, 10, kCols, 2, 2},
      {960, 540, 8, 10, kCols, 3, 0}, {1920, 1080, 4, 10, kCols, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " threads " << c.threads);
    const auto controls = encoder_controls(c.w, c.h, c.threads);
    EXPECT_EQ(controls[0], (AomControl{13, c.speed}));
    // The position in the list is fixed but the id in it is not: 640x480 with four threads splits
    // into rows, with two threads into columns.
    EXPECT_EQ(controls[12], (AomControl{c.tile_control, c.tiles}));
    EXPECT_EQ(controls[19], (AomControl{56, c.superblock}));
  }
  // The ids in the order libaom receives them.
  const int ids[] = {13, 58, 35, 107, 79, 40, 26, 126, 127, 128, 43, 104, 33, 32, 61, 42, 96, 95, 84, 56, 101,
                     99, 106, 98,  121, 62, 83, 92, 86,  90,  94,  78, 105, 88, 100, 63, 73, 59, 91, 80, 124};
  const int values[] = {10, 1, 0, 0, 0, 3, 300, 3, 3, 3, 1, 1, 0, 1, 0, 0, 0, 0, 0, 2, 0,
                        0,  0, 0, 1, 1, 0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  // One thread makes the tile entry 0, and the large picture gives speed 10; both appear in the
  // table above at positions 12 and 0.
  const auto controls = encoder_controls(1920, 1080, 1);
  for (size_t i = 0; i < kAomControlCount; ++i) {
    EXPECT_EQ(controls[i].id, ids[i]) << "control " << i + 1;
    EXPECT_EQ(controls[i].value, values[i]) << "control " << i + 1;
  }
}

TEST(AomEncoderCreation, ConfigurationAndQuality) {
  // A configuration for another codec must be refused with an error instead of being read as an
  // AV1 one.
  auto vpx = AomEncoder::create(codec::VpxEncoderConfig{}, false);
  ASSERT_FALSE(vpx);
  EXPECT_EQ(vpx.error().what(), "encoder type mismatch");

  ForcedThreads threads(4);
  auto e = make_encoder(1920, 1080);
  ASSERT_TRUE(e);
  const auto s = e->settings();
  EXPECT_EQ(s.min_quantizer, 15u);
  EXPECT_EQ(s.max_quantizer, 35u);
  // 1920 * 1080 / 1000 is 2073.6, and the fraction is dropped.
  EXPECT_EQ(s.target_bitrate, 2073u);
  EXPECT_EQ(s.profile, 0u);
  EXPECT_EQ(s.threads, 4u);
  EXPECT_EQ(e->bitrate(), 2073u);
  EXPECT_TRUE(e->can_change_quality());
  EXPECT_TRUE(e->never_repeats_picture());
  EXPECT_FALSE(e->abandons_on_failures());

  struct Q {
    float q;
    uint32_t min, max, bitrate;
  };
  // The bitrates fit the truncated base of 2073 scaled by the quality and then rounded: 2.5 gives
  // 5182.5 and so 5183, 0.67 gives 1388.91 and so 1389. A lower quality raises both quantizer
  // limits. The same encoder takes each change in turn, without being created again.
  for (const Q& q : {Q{0.0f, 24, 45, 0}, Q{2.5f, 5, 25, 5183}, Q{0.67f, 18, 38, 1389}}) {
    ASSERT_TRUE(e->set_quality(q.q)) << q.q;
    EXPECT_EQ(e->settings().min_quantizer, q.min) << q.q;
    EXPECT_EQ(e->settings().max_quantizer, q.max) << q.q;
    EXPECT_EQ(e->bitrate(), q.bitrate) << q.q;
  }
  auto i444 = make_encoder(320, 240, true);
  ASSERT_TRUE(i444);
  // AV1 carries 4:4:4 in profile 1; the 4:2:0 encoder above reports profile 0.
  EXPECT_EQ(i444->settings().profile, 1u);
  EXPECT_EQ(i444->input_format().pixfmt, PixelFormat::I444);
}

// The guard follows the aligned layout: at 1366×768 a tight w×h×3/2 buffer is short.
TEST(AomEncoderCreation, InputLayoutAndLengthGuard) {
  struct Case {
    uint32_t w, h;
    bool i444;
    size_t width, height, y_stride, u_offset;
  };
  // Luma strides round up to a multiple of 64: 1366 becomes 1408 and 642 becomes 704. Odd sizes
  // are first made even for 4:2:0, 641x361 to 642x362, because chroma is halved; 4:4:4 keeps 321.
  // The U plane starts right after stride times height bytes.
  const Case cases[] = {
      {1366, 768, false, 1366, 768, 1408, 1408 * 768},
      {641, 361, false, 642, 362, 704, 704 * 362},
      {321, 200, true, 321, 200, 384, 384 * 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto e = make_encoder(c.w, c.h, c.i444);
    ASSERT_TRUE(e);
    const auto f = e->input_format();
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    ASSERT_EQ(f.stride.size(), 3u);
    EXPECT_EQ(f.stride[0], c.y_stride);
    EXPECT_EQ(f.u_offset, c.u_offset);
    const size_t end = codec::input_layout(f)->end;
    const size_t tight = size_t{c.w} * c.h * (c.i444 ? 24 : 12) / 8;
    // Two short lengths are tried: the size without any row padding, at 12 or 24 bits per pixel,
    // and one byte less than the layout needs. The check below passes over a length that would in
    // fact be sufficient.
    for (size_t len : {tight, end - 1}) {
      if (len >= end) continue;
      std::vector<uint8_t> short_input(len);
      auto r = e->encode_to_message(short_input, 0);
      ASSERT_FALSE(r) << len;
      EXPECT_EQ(r.error().what(), "Failed to encode: len not enough");
    }
    // Exactly the needed length must be accepted. The first picture of an encoder is a key frame
    // and its timestamp comes back unchanged.
    std::vector<uint8_t> input(end, 128);
    auto r = e->encode_to_message(input, 40);
    ASSERT_TRUE(r) << r.error().what();
    ASSERT_TRUE(r->has_av1s());
    ASSERT_FALSE(r->av1s().frames.empty());
    EXPECT_TRUE(r->av1s().frames[0].key);
    EXPECT_EQ(r->av1s().frames[0].pts, 40);
  }
}

TEST(AomEncoderCreation, KeyFramesFollowTheInterval) {
  struct Case {
    std::optional<size_t> interval;
    std::vector<int> keys;  // frame numbers that are key frames
  };
  // Without an interval only the first picture is a key frame. With 4, the twelve pictures 0 to 11
  // have keys at 0, 4 and 8.
  const Case cases[] = {{std::nullopt, {0}}, {size_t{4}, {0, 4, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval ? int(*c.interval) : -1);
    auto e = AomEncoder::create(AomEncoderConfig{160, 96, 1.0f, c.interval}, false);
    ASSERT_TRUE(e);
    const auto stream = encode_stream(**e, 160, 96, 12);
    // One frame per picture is what makes an index in the stream equal to the picture number
    // below.
    ASSERT_EQ(stream.size(), 12u);
    std::vector<int> keys;
    for (size_t i = 0; i < stream.size(); ++i)
      if (stream[i].key) keys.push_back(int(i));
    EXPECT_EQ(keys, c.keys);
  }
}

class Av1SpeedTest : public test::TempHome {
 protected:
  void TearDown() override {
    // Peers, probe and test state live outside the fixture, so they are put back here; otherwise
    // the next test would start with this test's peer and verdict.
    codec::Encoder::update(codec::EncodingUpdate::remove(1));
    codec::set_total_memory_probe(nullptr);
    codec::set_av1_test_state(codec::Av1TestState::NotRun);
    test::TempHome::TearDown();
  }
  // One peer that decodes everything and prefers nothing, on a machine where
  // memory does not decide.
  static void connect_av1_peer() {
    codec::set_total_memory_probe([] { return uint64_t{16} << 30; });
    message::SupportedDecoding d;
    d.ability_vp8 = d.ability_vp9 = d.ability_av1 = 1;
    codec::Encoder::update(codec::EncodingUpdate::update(1, d));
  }
};

TEST_F(Av1SpeedTest, VerdictAndWhatIsStored) {
  struct Case {
    std::optional<Av1SpeedTimes> times;  // none: the encoder failed
    bool answer;
    std::string stored;
    codec::Av1TestState state;
  };
  using enum codec::Av1TestState;
  // Both times must stay below their limits, 90 ms for the key frame and 30 ms for the others:
  // exactly 90.0 or 30.0 already fails. An encoder that gives no times counts as a failure and is
  // stored as such.
  const Case cases[] = {
      {Av1SpeedTimes{90.0, 10.0}, false, "N", Failed},
      {Av1SpeedTimes{89.9, 29.9}, true, "Y", Passed},
      {Av1SpeedTimes{89.9, 30.0}, false, "N", Failed},
      {Av1SpeedTimes{200.0, 50.0}, false, "N", Failed},
      {std::nullopt, false, "N", Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.times ? c.times->key_ms : -1) << " ms");
    ASSERT_TRUE(Config::set_option("av1-test", ""));
    const bool answer = run_av1_test_with([&] { return c.times; });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Config::get_option("av1-test"), c.stored);
    EXPECT_EQ(codec::av1_test_state(), c.state);
  }
}

// A session that starts holds the test back before its encoder and between its
// frames, until its first picture lets go or the hold ends by itself.
TEST_F(Av1SpeedTest, AStartingSessionHoldsTheTestBetweenItsFrames) {
  using namespace std::chrono;
  // With no hold in place the wait returns almost at once.
  EXPECT_LT(codec::wait_for_speed_test_turn(1s), 50ms);
  codec::hold_speed_test(80ms);
  const auto expired = codec::wait_for_speed_test_turn(5s);
  // The 80 ms hold ends by itself, long before the 5 s cap. The lower bound is 60 ms since part of
  // the hold may pass before the wait begins.
  EXPECT_GE(expired, 60ms);
  EXPECT_LT(expired, 2s);
  codec::hold_speed_test(10s);
  EXPECT_GE(codec::wait_for_speed_test_turn(60ms), 60ms);  // the cap
  // A clock that advances 1 ms per reading keeps the measured times independent of the machine. It
  // is declared before the future, whose destructor waits for the task, so the task cannot outlive
  // the variable it refers to.
  auto t = steady_clock::time_point{};
  // The 10 s hold is still in force here, so the measurement has to block in its own thread until
  // the release below.
  auto run = std::async(std::launch::async, [&t] { return measure_av1_speed([&t] { return t += 1ms; }); });
  EXPECT_EQ(run.wait_for(1s), std::future_status::timeout);  // the whole test takes about 0.3 s
  codec::release_speed_test();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
}

// Every reading of the clock is 100 ms after the one before, so each encode
// "takes" 100 ms however fast the machine is.
TEST_F(Av1SpeedTest, ASlowRunStoresNAndNegotiationLeavesAv1) {
  auto t = std::chrono::steady_clock::time_point{};
  const auto slow = [&t] { return t += 100ms; };
  ASSERT_TRUE(Config::set_option("av1-test", ""));
  // 100 ms is over both limits, so the run fails through the real measuring code and not through
  // invented times.
  EXPECT_FALSE(run_av1_test_with([&] { return measure_av1_speed(slow); }));
  EXPECT_EQ(Config::get_option("av1-test"), "N");
  connect_av1_peer();
  // The peer can decode AV1, yet the stored failure keeps the choice at VP9.
  EXPECT_EQ(codec::current_encode_format(), codec::CodecFormat::VP9);
}

TEST_F(Av1SpeedTest, NoAv1WhileTheTestRunsAndAfterAPassTheFormatIsRecomputed) {
  ASSERT_TRUE(Config::set_option("av1-test", ""));
  std::optional<codec::CodecFormat> during;
  const bool answer = run_av1_test_with([&] {
    // The peer connects while the test is still running, so the format chosen in that moment must
    // not be AV1.
    connect_av1_peer();
    during = codec::current_encode_format();
    return std::optional(Av1SpeedTimes{20.0, 5.0});
  });
  EXPECT_TRUE(answer);
  EXPECT_EQ(during, codec::CodecFormat::VP9);
  // No peer update follows the run, so the change to AV1 shows that the run itself has the format
  // chosen again after a pass.
  EXPECT_EQ(codec::current_encode_format(), codec::CodecFormat::AV1);
}

TEST_F(Av1SpeedTest, RealRunMeasuresBothTimesAndStoresTheAnswer) {
  const auto times = measure_av1_speed();
  ASSERT_TRUE(times);
  EXPECT_GT(times->key_ms, 0.0);
  EXPECT_GT(times->non_key_ms, 0.0);
  // The verdict depends on the machine, so only the agreement between the answer and the stored
  // letter is checked.
  const bool answer = codec::run_av1_test();
  EXPECT_EQ(Config::get_option("av1-test"), answer ? "Y" : "N");
}

// Bits of a hand-made sequence header.
class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    // Bits go in from the highest down, and a new zero byte is added whenever the count reaches a
    // multiple of 8. The first fields of the header below, 000, 1, 1 and the first three bits of
    // 31, give the byte 0x1F.
    for (int i = bits - 1; i >= 0; --i) {
      if (n_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (n_ % 8));
      ++n_;
    }
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t n_ = 0;
};

// A temporal delimiter and a reduced still-picture sequence header of this maximum size.
std::vector<uint8_t> sequence_header_unit(uint32_t w, uint32_t h) {
  BitWriter b;
  b.put(0, 3);   // profile
  b.put(1, 1);   // still picture
  b.put(1, 1);   // reduced header
  b.put(31, 5);  // level
  // A stored 15 means 16-bit size fields. They hold the size minus one, so 65536 is the largest
  // side that can be written.
  b.put(15, 4);  // width bits - 1
  b.put(15, 4);
  b.put(w - 1, 16);
  b.put(h - 1, 16);
  b.put(0, 8);  // the rest is not read by the size check
  auto payload = b.bytes();
  std::vector<uint8_t> tu;
  tu.reserve(4 + payload.size());
  // Each unit is a header byte followed by its length: the delimiter is empty, and the sequence
  // header has 58 bits, so 8 bytes. A length below 128 fits in the single byte used here.
  for (uint8_t byte : {uint8_t{0x12}, uint8_t{0x00}, uint8_t{0x0A}, uint8_t(payload.size())}) tu.push_back(byte);
  for (uint8_t byte : payload) tu.push_back(byte);  // byte by byte: g++ 12 misreads a range insert at -O2
  return tu;
}

TEST(AomDecoderGuards, AnnouncedSizes) {
  auto e = make_encoder(321, 201);
  ASSERT_TRUE(e);
  const auto stream = encode_stream(*e, 321, 201, 2);
  ASSERT_EQ(stream.size(), 2u);
  auto key = announced_picture_size(stream[0].data.span());
  ASSERT_TRUE(key) << key.error().what();
  // The stream announces the true odd size, although the 4:2:0 input layout rounds odd sides up to
  // even.
  EXPECT_EQ(*key, (PictureSize{321, 201}));
  // A frame without a sequence header is no error; it simply announces no size.
  auto inter = announced_picture_size(stream[1].data.span());
  ASSERT_TRUE(inter);
  EXPECT_FALSE(*inter);

  EXPECT_EQ(*announced_picture_size(sequence_header_unit(9000, 40)), (PictureSize{9000, 40}));
  auto truncated = sequence_header_unit(64, 64);
  // Six bytes leave two of payload, and the length byte is changed to match, so the unit itself is
  // well formed. The fields before the width take 18 bits, so the header runs out at 16 while
  // still reading how long the height is.
  truncated.resize(6);
  truncated[3] = 2;
  EXPECT_FALSE(announced_picture_size(truncated));
  EXPECT_EQ(*announced_picture_size({}), std::nullopt);
}

TEST(AomDecoderGuards, OversizedAndCorruptStreamsAreErrors) {
  struct Case {
    uint32_t w, h;
  };
  // One side over the limit is enough, whichever it is, and 65536 is the extreme the size fields
  // can express.
  for (const Case c : {Case{8193, 64}, Case{64, 8193}, Case{16384, 16384}, Case{65536, 65536}}) {
    auto d = AomDecoder::create();
    ASSERT_TRUE(d);
    message::EncodedVideoFrame f;
    f.data = base::wire::Bytes(std::span<const uint8_t>(sequence_header_unit(c.w, c.h)));
    RgbImage rgb;
    message::Chroma chroma{};
    auto r = (*d)->decode_and_convert({f}, rgb, chroma);
    ASSERT_FALSE(r) << c.w << "x" << c.h;
    EXPECT_NE(r.error().what().find("above the limit"), std::string::npos) << r.error().what();
    // No output may have been allocated for a refused size.
    EXPECT_TRUE(rgb.raw.empty());
  }

  auto e = make_encoder(160, 96);
  ASSERT_TRUE(e);
  const auto stream = encode_stream(*e, 160, 96, 6);
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(27);
  int errors = 0;
  for (int round = 0; round < 60; ++round) {
    auto d = AomDecoder::create();
    ASSERT_TRUE(d);
    RgbImage rgb;
    // Starts with a width that fits no buffer, so the size check below only holds if the decoder
    // sets the dimensions itself.
    rgb.width = 7;
    message::Chroma chroma{};
    for (const auto& frame : stream) {
      std::vector<uint8_t> bytes(frame.data.span().begin(), frame.data.span().end());
      // Every third round also cuts the frame to a random length, from nothing up to its full
      // size.
      if (round % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
      // One to four bytes are changed, depending on the round. The mask is between 1 and 255,
      // never 0, so each step really alters the byte it hits.
      for (int k = 0; k < 1 + round % 4; ++k)
        if (!bytes.empty()) bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
      message::EncodedVideoFrame f;
      f.data = base::wire::Bytes(std::span<const uint8_t>(bytes));
      auto r = (*d)->decode_and_convert({f}, rgb, chroma);
      if (!r) ++errors;
      // Damaged data may still decode. What matters then is that the buffer covers all the rows it
      // claims.
      if (r && *r) {
        EXPECT_GE(rgb.raw.size(), rgb.stride() * rgb.height);
      }
    }
  }
  // Guards the test itself: if nothing failed, the damage did not reach the decoder.
  EXPECT_GT(errors, 0);
}

TEST(AomDecoder, FormatsStridesAndChroma) {
  struct Case {
    RgbFormat format;
    size_t align;
    bool i444;
    size_t stride;
    std::array<int, 3> red_at;  // the byte offsets of red, green and blue in a pixel
    bool ok;
  };
  // Strides are the row bytes rounded up to the alignment: 1366 * 4 is 5464, which becomes 5504 at
  // 64, and three-byte Raw pixels give 4098. Raw output from 4:4:4 is the one refused combination.
  const Case cases[] = {
      {RgbFormat::ABGR, 64, false, 5504, {0, 1, 2}, true},
      {RgbFormat::ARGB, 1, false, 5464, {2, 1, 0}, true},
      {RgbFormat::Raw, 1, false, 4098, {0, 1, 2}, true},
      {RgbFormat::ABGR, 1, true, 5464, {0, 1, 2}, true},
      {RgbFormat::ARGB, 1, true, 5464, {2, 1, 0}, true},
      {RgbFormat::Raw, 1, true, 4098, {0, 1, 2}, false},
  };
  constexpr size_t kW = 1366, kH = 768;
  std::vector<uint8_t> bgra(kW * kH * 4);
  // The bytes are blue 40, green 80 and red 200. Three distinct values make a swapped channel
  // visible.
  for (size_t i = 0; i < kW * kH; ++i) std::copy_n(std::array<uint8_t, 4>{40, 80, 200, 255}.data(), 4, &bgra[i * 4]);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " align " << c.align << " i444 " << c.i444);
    auto e = make_encoder(kW, kH, c.i444);
    ASSERT_TRUE(e);
    auto vf = e->encode_to_message(to_input(bgra, kW, kH, e->input_format()), 0);
    ASSERT_TRUE(vf);
    auto d = AomDecoder::create();
    ASSERT_TRUE(d);
    RgbImage rgb;
    rgb.format = c.format;
    rgb.align = c.align;
    message::Chroma chroma = message::Chroma::I420;
    auto r = (*d)->decode_and_convert(vf->av1s().frames, rgb, chroma);
    // The chroma format is reported even when the conversion is refused, so it is checked before
    // the error.
    EXPECT_EQ(chroma, c.i444 ? message::Chroma::I444 : message::Chroma::I420);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), "unsupported pixfmt: I444");
      continue;
    }
    ASSERT_TRUE(r && *r) << (r ? "no picture" : r.error().what());
    EXPECT_EQ(rgb.width, kW);
    EXPECT_EQ(rgb.height, kH);
    EXPECT_EQ(rgb.stride(), c.stride);
    EXPECT_EQ(rgb.raw.size(), c.stride * kH);
    // A pixel well inside the picture, at row 400 and column 700; the tolerance of 8 levels allows
    // for lossy coding and colour conversion.
    const uint8_t* px = rgb.raw.data() + 400 * c.stride + 700 * rgb.bytes_per_pixel();
    EXPECT_NEAR(px[c.red_at[0]], 200, 8);
    EXPECT_NEAR(px[c.red_at[1]], 80, 8);
    EXPECT_NEAR(px[c.red_at[2]], 40, 8);
    auto planes = (*d)->last_planes();
    ASSERT_TRUE(planes);
    EXPECT_EQ(planes->i444, c.i444);
    // 4:2:0 halves the chroma width to 683, while 4:4:4 keeps all 1366 columns.
    EXPECT_EQ(planes->planes[1].width, c.i444 ? kW : kW / 2);
  }
}

TEST(AomDecoder, SteadyStateDecodingAllocatesNothing) {
  if (!kestrel_test::alloc_counter_available()) GTEST_SKIP() << "allocation counting is unavailable here";
  auto e = make_encoder(320, 240);
  ASSERT_TRUE(e);
  const auto stream = encode_stream(*e, 320, 240, 130);
  ASSERT_EQ(stream.size(), 130u);
  auto d = AomDecoder::create();
  ASSERT_TRUE(d);
  RgbImage rgb;
  message::Chroma chroma{};
  std::vector<std::vector<message::EncodedVideoFrame>> units;
  // The one-frame lists are built in advance, so the test's own allocations stay out of the count.
  for (const auto& f : stream) units.push_back({f});
  // libaom fills its reference slots over the first frames; the pool grows with them.
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE((*d)->decode_and_convert(units[i], rgb, chroma));
  kestrel_test::alloc_counter_start();
  size_t pictures = 0;
  for (size_t i = 30; i < units.size(); ++i) {
    auto r = (*d)->decode_and_convert(units[i], rgb, chroma);
    // Results are only tallied while counting, and the checks wait until after the stop, so that
    // they cannot add allocations of their own.
    pictures += r && *r;
  }
  EXPECT_EQ(kestrel_test::alloc_counter_stop(), 0u);
  // Without this, a decoder that failed early would also pass with zero allocations.
  EXPECT_EQ(pictures, 100u);
}

TEST(AomDecoder, BuffersHandedBackDecodeAsNewOnes) {
  // The pool keeps what a buffer decoded before, as libaom's own pool does; the
  // pictures of a second stream must not depend on it.
  auto big = make_encoder(320, 240), small = make_encoder(256, 160);
  ASSERT_TRUE(big && small);
  const auto first = encode_stream(*big, 320, 240, 20), second = encode_stream(*small, 256, 160, 20);
  // One decoder first works through the larger stream, the other sees only the second stream; from
  // there on both must give the same bytes.
  auto used = AomDecoder::create(), fresh = AomDecoder::create();
  ASSERT_TRUE(used && fresh);
  RgbImage a, b;
  message::Chroma chroma{};
  for (const auto& f : first) ASSERT_TRUE((*used)->decode_and_convert({f}, a, chroma));
  for (size_t i = 0; i < second.size(); ++i) {
    SCOPED_TRACE(i);
    auto ra = (*used)->decode_and_convert({second[i]}, a, chroma);
    auto rb = (*fresh)->decode_and_convert({second[i]}, b, chroma);
    ASSERT_TRUE(ra && rb && *ra == *rb);
    if (!*ra) continue;
    ASSERT_EQ(a.width, 256u);
    // Only the bytes of the current picture are compared, since the reused buffer held a larger
    // picture before and may be longer.
    const size_t used_bytes = a.stride() * a.height;
    ASSERT_EQ(used_bytes, b.stride() * b.height);
    EXPECT_TRUE(std::equal(a.raw.begin(), a.raw.begin() + used_bytes, b.raw.begin()));
  }
}

// Draws a moving test pattern on an X server through a connection of its own.
class PatternPainter {
 public:
  explicit PatternPainter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    w_ = s->width_in_pixels;
    h_ = s->height_in_pixels;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
    // Rows per request: requests are limited to max-length 4-byte units.
    rows_per_put_ = std::max<size_t>(1, (xcb_get_maximum_request_length(c_) * 4 - 64) / (w_ * 4));
  }
  ~PatternPainter() { xcb_disconnect(c_); }

  // Frame i: a smooth background, a scrolling band of stripes and a moving tile.
  // Only the rows that change are sent.
  void paint(int i) {
    // The first call builds the background once and sends the whole screen; later calls change
    // only parts of it.
    if (background_.empty()) {
      background_.resize(size_t{w_} * h_ * 4);
      for (size_t y = 0; y < h_; ++y)
        for (size_t x = 0; x < w_; ++x) {
          uint8_t* p = &background_[(y * w_ + x) * 4];
          p[0] = uint8_t(x * 200 / w_ + 20);
          p[1] = uint8_t(y * 200 / h_ + 20);
          p[2] = uint8_t(120 + 60 * std::sin((x + y) / 90.0));
        }
      frame_ = background_;
      put_rows(0, h_);
    }
    const size_t band = h_ / 3;
    for (size_t y = band; y < band + 24; ++y)
      for (size_t x = 0; x < w_; ++x) {
        uint8_t* p = &frame_[(y * w_ + x) * 4];
        // Stripes are 16 pixels wide and move left by 4 pixels a frame, so after four frames light
        // and background stripes have changed places. The dark ones are copied from the
        // background, which removes the previous frame's stripes.
        if (((x + size_t(i) * 4) / 16) % 2 == 0) p[0] = p[1] = p[2] = 230;
        else std::copy_n(&background_[(y * w_ + x) * 4], 4, p);
      }
    // The tile is 64x48 and the remainder keeps it fully on the screen, which therefore has to be
    // larger than that.
    const size_t tx = size_t(i) * 11 % (w_ - 64), ty = size_t(i) * 5 % (h_ - 48);
    // The old place is restored before the new tile is drawn. The two usually overlap, so the
    // other order would wipe out part of the new tile.
    for (size_t y = old_ty_; y < old_ty_ + 48; ++y)
      std::copy_n(&background_[(y * w_ + old_tx_) * 4], 64 * 4, &frame_[(y * w_ + old_tx_) * 4]);
    for (size_t y = ty; y < ty + 48; ++y)
      for (size_t x = tx; x < tx + 64; ++x) {
        uint8_t* p = &frame_[(y * w_ + x) * 4];
        p[0] = uint8_t(40 + x - tx);
        p[1] = 30;
        p[2] = uint8_t(200 - (y - ty));
      }
    put_rows(band, band + 24);
    // One range covers both the old and the new place, even when the tile wraps: at height 361 it
    // jumps from row 310 to row 2, and rows 2 to 357 are sent.
    put_rows(std::min(ty, old_ty_), std::max(ty, old_ty_) + 48);
    old_tx_ = tx;
    old_ty_ = ty;
    // The server handles requests in order, so waiting for this reply means that the painting is
    // done. Without it a capture could still see the previous frame.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  void put_rows(size_t from, size_t to) {
    for (size_t y = from; y < to; y += rows_per_put_) {
      // The last request of a range may carry fewer rows than the others.
      const size_t rows = std::min(rows_per_put_, to - y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, w_, uint16_t(rows), 0, int16_t(y), 0, 24,
                    uint32_t(rows * w_ * 4), frame_.data() + y * w_ * 4);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  size_t w_ = 0, h_ = 0, rows_per_put_ = 1;
  size_t old_tx_ = 0, old_ty_ = 0;
  std::vector<uint8_t> background_, frame_;
};

// Peak signal-to-noise ratio of the luma plane in dB, over the visible columns only, as each side
// may pad its rows differently. A mean squared error of 1 gives about 48.1 dB; the 40 dB demanded
// below allows about 6.5.
double psnr_y(std::span<const uint8_t> a, size_t a_stride, const PlaneView& b) {
  double sum = 0;
  for (size_t y = 0; y < b.rows; ++y)
    for (size_t x = 0; x < b.width; ++x) {
      const double d = double(a[y * a_stride + x]) - double(b.data[y * b.stride + x]);
      sum += d * d;
    }
  const double mse = sum / double(b.rows * b.width);
  // Identical planes would divide by zero, so they count as 99 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void append_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  // The lowest byte goes first: the value 32 in two bytes becomes 0x20, 0x00.
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// IVF: a 32-byte "DKIF" header, then 12-byte frame headers (size, pts).
std::vector<uint8_t> ivf_file(uint32_t w, uint32_t h, const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out = {'D', 'K', 'I', 'F'};
  append_le(out, 0, 2);
  append_le(out, 32, 2);
  out.insert(out.end(), {'A', 'V', '0', '1'});
  append_le(out, w, 2);
  append_le(out, h, 2);
  // The time base is written as 30 over 1, and the frame number serves as timestamp further down,
  // so the units follow each other at an even pace.
  append_le(out, 30, 4);
  append_le(out, 1, 4);
  append_le(out, units.size(), 4);
  append_le(out, 0, 4);
  for (size_t i = 0; i < units.size(); ++i) {
    append_le(out, units[i].size(), 4);
    append_le(out, i, 8);
    out.insert(out.end(), units[i].begin(), units[i].end());
  }
  return out;
}

class AomRoundTrip : public ::testing::Test {
 protected:
  // Set for the whole test, so display enumeration goes to X11 whatever session the test runs in.
  test::ScopedEnv server_{"TARNOVEL_FORCED_DISPLAY_SERVER", "x11"};
};

// Screen → capture → conversion → encoder → decoder, compared plane by plane; one
// stream also goes through aomdec, which must agree with our decoder bit for bit.
TEST_F(AomRoundTrip, ScreenToPictureKeepsQualityAndMatchesAomdec) {
  struct Case {
    uint32_t w, h;
    int frames;
    bool aomdec;
  };
  // The second width is no multiple of 64 and the third size is odd both ways, so padding and
  // rounding take part. Only the small stream goes to aomdec, and it comes last.
  const Case cases[] = {{1920, 1080, 150, false}, {1366, 768, 150, false}, {641, 361, 150, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    test_support::Xvfb xvfb({std::to_string(c.w) + "x" + std::to_string(c.h) + "x24"});
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    std::unique_ptr<Capturer> cap;
    {
      // DISPLAY points at the virtual screen only while the capturer is found and created; the
      // painter gets the name directly.
      test::ScopedEnv display("DISPLAY", xvfb.display());
      auto displays = enumerate_displays();
      ASSERT_TRUE(displays && displays->size() == 1);
      auto made = Capturer::create((*displays)[0]);
      ASSERT_TRUE(made) << made.error().message;
      cap = std::move(*made);
    }
    PatternPainter painter(xvfb.display());
    auto e = make_encoder(c.w, c.h);
    ASSERT_TRUE(e);
    auto d = AomDecoder::create();
    ASSERT_TRUE(d);
    const auto fmt = e->input_format();
    std::vector<uint8_t> yuv, mid;
    RgbImage rgb;
    message::Chroma chroma{};
    std::vector<std::vector<uint8_t>> units;
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    double total = 0, worst = 99;
    int pictures = 0;
    for (int i = 0; i < c.frames; ++i) {
      painter.paint(i);
      // A zero timeout suffices because paint returns only after the server has drawn the frame.
      auto frame = cap->frame(0ms);
      ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().message;
      auto input = convert::frame_to_yuv(*frame, fmt, yuv, mid);
      ASSERT_TRUE(input) << input.error().what();
      auto vf = e->encode_to_message(*input, i * 33);
      ASSERT_TRUE(vf) << "frame " << i << ": " << vf.error().what();
      auto r = (*d)->decode_and_convert(vf->av1s().frames, rgb, chroma);
      ASSERT_TRUE(r && *r) << "frame " << i;
      ++pictures;
      auto planes = (*d)->last_planes();
      ASSERT_TRUE(planes);
      // The reference is the converted input, not the screen, so the figure holds coding loss
      // alone and no colour conversion.
      const double p = psnr_y(*input, fmt.stride[0], planes->planes[0]);
      EXPECT_GT(p, 40.0) << "frame " << i;
      total += p;
      worst = std::min(worst, p);
      if (c.aomdec) {
        std::vector<uint8_t> unit;
        // All frames of one message form a single IVF unit, as they were handed to our decoder in
        // one call.
        for (const auto& f : vf->av1s().frames) unit.insert(unit.end(), f.data.span().begin(), f.data.span().end());
        units.push_back(std::move(unit));
        // Rows are hashed without their padding, plane after plane and frame after frame, which is
        // the order of the raw video that aomdec hashes.
        for (const auto& plane : planes->planes)
          for (size_t y = 0; y < plane.rows; ++y) EVP_DigestUpdate(md5, plane.data.data() + y * plane.stride, plane.width);
      }
    }
    EXPECT_EQ(pictures, c.frames);
    EXPECT_GT(total / c.frames, 45.0) << "worst " << worst;
    unsigned char digest[16];
    unsigned int len = 0;
    // Finished and freed before the skip below, so the cases without aomdec release their context
    // as well.
    EVP_DigestFinal_ex(md5, digest, &len);
    EVP_MD_CTX_free(md5);
    if (!c.aomdec) continue;
    if (::access("/usr/bin/aomdec", X_OK) != 0) GTEST_SKIP() << "aomdec is not installed";
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator takes the 33rd byte.
    for (int k = 0; k < 16; ++k) std::snprintf(hex + 2 * k, 3, "%02x", digest[k]);
    char dir_template[] = "/tmp/pt-aom-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir_template));
    const fs::path dir = dir_template;
    const auto ivf = ivf_file(c.w, c.h, units);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // aomdec opens it.
    std::ofstream(dir / "stream.ivf", std::ios::binary).write(reinterpret_cast<const char*>(ivf.data()), ivf.size());
    auto out = platform::run_program("/usr/bin/aomdec", {"--rawvideo", "--md5", "-o", (dir / "out.yuv").string(),
                                                         (dir / "stream.ivf").string()});
    // Removed before the result is checked, since a failed assertion leaves the test at once and
    // the directory would stay behind.
    fs::remove_all(dir);
    ASSERT_TRUE(out && out->exit_ok);
    // The output starts with the 32 digits of the digest; what follows them is ignored.
    EXPECT_EQ(out->out.substr(0, 32), std::string(hex)) << out->out;
  }
}

}  // namespace
}  // namespace kestrel::common::aom

namespace kestrel::common::aom {
namespace {

using ::test::Box;

// A heal brings the region's cells of a lossy stream to within a few levels and
// leaves the rest as the decoder had it; it is a frame on the decoder's own
// references, so no key frame follows, and the decoder keeps showing exactly the
// picture the encoder holds, through later frames and a second heal.
TEST(AomEncoder, AHealMendsItsRegionAndTheStreamGoesOnFromIt) {
  constexpr int kMost = 8;  // levels off after a heal (the heal quantizer is 1, not lossless)
  for (const auto& [i444, threads] : {std::pair{false, 1u}, std::pair{false, 4u}, std::pair{true, 4u}}) {
    SCOPED_TRACE(testing::Message() << (i444 ? "4:4:4" : "4:2:0") << ", threads " << threads);
    // In place before the encoder is created, so that its thread count comes from the forced
    // probe.
    ForcedThreads forced(threads);
    constexpr size_t kW = 640, kH = 360;
    // The reduced quality allows coarser quantizers, which leaves visible errors for the heal to
    // mend.
    auto e = make_encoder(kW, kH, i444, 0.67f);
    auto d = AomDecoder::create();
    ASSERT_TRUE(e && d);
    const auto f = e->input_format();
    RgbImage rgb;
    message::Chroma chroma = message::Chroma::I420;
    int64_t ms = 0;
    // Decodes a frame and demands that the decoder's planes equal the encoder's own picture
    // exactly, over the whole frame. A failed assertion in here leaves only the lambda, not the
    // test.
    auto show = [&](const message::VideoFrame& vf) {
      ASSERT_TRUE((*d)->decode_and_convert(vf.av1s().frames, rgb, chroma));
      auto mine = e->shown_picture();
      auto theirs = (*d)->last_planes();
      ASSERT_TRUE(mine && theirs);
      EXPECT_EQ(::test::difference(*theirs, *mine, Box{0, 0, kW, kH}, true, f), 0) << "the decoder drifted";
    };
    // The window slides in, then stands still.
    for (int i = 0; i <= 8; ++i, ms += 33) {
      // The window moves 20 pixels a frame, from column 40 to column 200, where the box below
      // expects it.
      auto vf = e->encode_to_message(::test::heal_scene(f, 40 + 20 * i, 500), ms);
      ASSERT_TRUE(vf) << vf.error().what();
      show(*vf);
    }
    const Box window{200, 48, 192, 128};
    const auto still = ::test::heal_scene(f, 200, 500);
    // Checks the premise: the lossy picture must be further off than a heal is allowed to leave
    // it, or the test would prove nothing.
    ASSERT_GT(::test::difference(*(*d)->last_planes(), still, window, true, f), kMost) << "nothing to heal";
    // A copy is needed because the next decode replaces the decoder's planes. The box used later
    // to look outside the heal is wider than the window, by 16 columns on the left and 24 rows at
    // the top, since healing works on whole cells.
    const ::test::PlaneCopy before(*(*d)->last_planes());
    ms += 500;
    auto heal = e->encode_heal(still, ms, ::test::region_of(f, window));
    ASSERT_TRUE(heal) << heal.error().what();
    ASSERT_EQ(heal->av1s().frames.size(), 1u);
    EXPECT_FALSE(heal->av1s().frames[0].key);
    EXPECT_EQ(heal->av1s().frames[0].pts, ms);
    show(*heal);
    EXPECT_LE(::test::difference(*(*d)->last_planes(), still, window, true, f), kMost);
    // Beyond the region's cells the picture is what it was, within the level or two
    // of a block the heal context chose to code there at its quantizer.
    EXPECT_LE(::test::difference(*(*d)->last_planes(), before.planes, Box{184, 24, 240, 176}, false, f), 2);
    // The stream goes on: the square moves beside the healed window, no key frame.
    for (int i = 0; i < 8; ++i, ms += 33) {
      // The time does not advance after the heal, so the first of these frames has the heal's own
      // timestamp. The square moves 10 pixels a frame and ends at column 410, where the second
      // heal looks for it.
      auto vf = e->encode_to_message(::test::heal_scene(f, 200, 480 - 10 * i), ms);
      ASSERT_TRUE(vf) << vf.error().what();
      ASSERT_FALSE(vf->av1s().frames.empty());
      EXPECT_FALSE(vf->av1s().frames[0].key) << "frame " << i;
      show(*vf);
    }
    EXPECT_LE(::test::difference(*(*d)->last_planes(), still, window, true, f), kMost) << "the heal was undone";
    // A second heal, of the square, while the slots of the first are still apart.
    const auto last = ::test::heal_scene(f, 200, 410);
    // Nothing moves between the last frame and this heal; only the small box around the square is
    // mended.
    heal = e->encode_heal(last, ms += 500, ::test::region_of(f, Box{410, 8, 24, 24}));
    ASSERT_TRUE(heal) << heal.error().what();
    EXPECT_FALSE(heal->av1s().frames[0].key);
    show(*heal);
    EXPECT_LE(::test::difference(*(*d)->last_planes(), last, Box{410, 8, 24, 24}, true, f), kMost);
    for (int i = 0; i < 3; ++i, ms += 33) {
      auto vf = e->encode_to_message(last, ms);
      ASSERT_TRUE(vf) << vf.error().what();
      show(*vf);
    }
    // Most of the picture: a lossless key frame from a context of its own, exact;
    // the stream goes on from it with no key frame of its own.
    const Box all{0, 0, kW, kH};
    const auto moved = ::test::heal_scene(f, 60, 300);
    for (int i = 0; i < 3; ++i, ms += 33) {
      // Three lossy frames of a scene with window and square elsewhere, so the full heal has fresh
      // errors to remove.
      auto vf = e->encode_to_message(moved, ms);
      ASSERT_TRUE(vf) << vf.error().what();
      show(*vf);
    }
    heal = e->encode_heal(moved, ms += 500, ::test::region_of(f, all));
    ASSERT_TRUE(heal) << heal.error().what();
    ASSERT_EQ(heal->av1s().frames.size(), 1u);
    EXPECT_TRUE(heal->av1s().frames[0].key);
    show(*heal);
    // Unlike the regional heals, which may leave up to kMost levels, this one has to match the
    // input exactly.
    EXPECT_EQ(::test::difference(*(*d)->last_planes(), moved, all, true, f), 0);
    for (int i = 0; i < 8; ++i, ms += 33) {
      // The square moves on from column 300 to 356. The heal's key frame must serve as the
      // reference here, or the encoder would need one of its own.
      auto vf = e->encode_to_message(::test::heal_scene(f, 60, 300 + 8 * static_cast<size_t>(i)), ms);
      ASSERT_TRUE(vf) << vf.error().what();
      EXPECT_FALSE(vf->av1s().frames[0].key) << "frame " << i;
      show(*vf);
    }
  }
}

}  // namespace
}  // namespace kestrel::common::aom
