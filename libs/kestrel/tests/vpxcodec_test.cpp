#include "kestrel/codec/vpxcodec.h"

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "heal_scene.h"
#include "../src/codec/vpxcodec_convert.h"
#include "alloc_counter.h"
#include "kestrel/capture/capturer.h"
#include "kestrel/codec/convert.h"
#include "kestrel/capture/display.h"
#include "kestrel/codec/encode_input.h"
#include "run_program.h"
#include "scoped_env.h"
#include "xvfb.h"

namespace kestrel::common::vpxcodec {
namespace {

using namespace std::chrono_literals;
using codec::VpxCodec;
using codec::VpxEncoderConfig;
namespace fs = std::filesystem;

std::unique_ptr<VpxEncoder> make_encoder(VpxCodec c, uint32_t w, uint32_t h, bool i444 = false,
                                         std::optional<size_t> kf = std::nullopt, float q = 1.0f) {
  auto e = VpxEncoder::create(VpxEncoderConfig{w, h, q, c, kf}, i444);
  EXPECT_TRUE(e) << e.error().message;
  return e ? std::move(*e) : nullptr;
}

std::unique_ptr<VpxDecoder> make_decoder(VpxCodec c) {
  auto d = VpxDecoder::create(c);
  EXPECT_TRUE(d) << d.error().message;
  return d ? std::move(*d) : nullptr;
}

size_t input_len(const VpxEncoder& e) { return codec::input_layout(e.input_format())->end; }

// A picture in the encoder's layout: smooth gradients that move with `t`.
std::vector<uint8_t> synthetic_input(const VpxEncoder& e, int t) {
  const auto f = e.input_format();
  std::vector<uint8_t> buf(input_len(e), 128);
  const bool i444 = f.pixfmt == PixelFormat::I444;
  for (size_t y = 0; y < f.height; ++y)
    for (size_t x = 0; x < f.width; ++x) buf[y * f.stride[0] + x] = uint8_t((x + y + 3 * t) & 0xFF);
  const size_t cw = i444 ? f.width : (f.width + 1) / 2, ch = i444 ? f.height : (f.height + 1) / 2;
  for (size_t y = 0; y < ch; ++y)
    for (size_t x = 0; x < cw; ++x) {
      buf[f.u_offset + y * f.stride[1] + x] = uint8_t(64 + (x + t) % 128);
      buf[f.v_offset + y * f.stride[2] + x] = uint8_t(64 + (y + t) % 128);
    }
  return buf;
}

const message::EncodedVideoFrames& frames_of(const message::VideoFrame& vf) {
  return vf.union_case() == message::VideoFrame::UnionCase::kVp9s ? vf.vp9s() : vf.vp8s();
}

std::vector<message::EncodedVideoFrame> encode_stream(VpxEncoder& e, int count) {
  std::vector<message::EncodedVideoFrame> out;
  for (int i = 0; i < count; ++i) {
    auto vf = e.encode_to_message(synthetic_input(e, i), i * 33);
    EXPECT_TRUE(vf) << vf.error().message;
    if (!vf) break;
    for (const auto& f : frames_of(*vf).frames) out.push_back(f);
  }
  return out;
}

TEST(VpxEncoder, SettingsFollowQualityAndProfile) {
  struct Case {
    VpxCodec codec;
    bool i444;
    float quality;
    uint32_t min_q, max_q, bitrate, profile;
    PixelFormat pixfmt;
  };
  const Case cases[] = {
      {VpxCodec::VP9, false, 1.0f, 18, 47, 2073, 0, PixelFormat::I420},
      {VpxCodec::VP9, false, 0.67f, 24, 50, 1389, 0, PixelFormat::I420},
      {VpxCodec::VP9, true, 1.0f, 18, 47, 2073, 1, PixelFormat::I444},
      // VP8 has no 4:4:4 profile: the flag is ignored.
      {VpxCodec::VP8, true, 1.0f, 18, 47, 2073, 0, PixelFormat::I420},
      {VpxCodec::VP8, false, 0.0f, 36, 56, 0, 0, PixelFormat::I420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} i444={} q={}", codec::vpx_codec_name(c.codec), c.i444, c.quality));
    auto e = make_encoder(c.codec, 1920, 1080, c.i444, std::nullopt, c.quality);
    ASSERT_TRUE(e);
    const auto s = e->settings();
    EXPECT_EQ(s.min_quantizer, c.min_q);
    EXPECT_EQ(s.max_quantizer, c.max_q);
    EXPECT_EQ(s.target_bitrate, c.bitrate);
    EXPECT_EQ(e->bitrate(), c.bitrate);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_GE(s.threads, 1u);
    EXPECT_EQ(e->input_format().pixfmt, c.pixfmt);
  }
}

TEST(VpxEncoder, SetQualityReconfigures) {
  auto e = make_encoder(VpxCodec::VP9, 1920, 1080);
  ASSERT_TRUE(e);
  struct Case {
    float q;
    uint32_t min_q, max_q, bitrate;
  };
  for (const Case& c : {Case{0.67f, 24, 50, 1389}, Case{1.0f, 18, 47, 2073}, Case{2.5f, 0, 37, 5183}}) {
    SCOPED_TRACE(c.q);
    ASSERT_TRUE(e->set_quality(c.q));
    const auto s = e->settings();
    EXPECT_EQ(s.min_quantizer, c.min_q);
    EXPECT_EQ(s.max_quantizer, c.max_q);
    EXPECT_EQ(e->bitrate(), c.bitrate);
  }
}

// The guard follows the padded layout libvpx reads: at 1366×768 the rows are 1408
// bytes, so w×h×12/8 bytes would let it read past the end of the buffer.
TEST(VpxEncoder, InputLengthGuardFollowsAlignedLayout) {
  struct Case {
    uint32_t w, h;
    bool i444;
    size_t needed;
  };
  const Case cases[] = {
      {1920, 1080, false, 3'110'400},
      {1920, 1080, true, 6'220'800},
      {1366, 768, false, 1408 * 768 + 2 * 704 * 384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} i444={}", c.w, c.h, c.i444));
    auto e = make_encoder(VpxCodec::VP9, c.w, c.h, c.i444);
    ASSERT_TRUE(e);
    EXPECT_EQ(input_len(*e), c.needed);
    std::vector<uint8_t> buf(c.needed, 0x80);
    auto short_by_one = e->encode_to_message(std::span(buf).first(c.needed - 1), 0);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().message, "Failed to encode: len not enough");
    // The tight count is refused wherever it falls short of the layout.
    const size_t tight = size_t{c.w} * c.h * (c.i444 ? 24 : 12) / 8;
    if (tight < c.needed) { EXPECT_FALSE(e->encode_to_message(std::span(buf).first(tight), 0)); }
    // The encoder stays usable after the refusal.
    EXPECT_TRUE(e->encode_to_message(buf, 5));
  }
}

TEST(VpxEncoder, FirstFrameIsKeyWithItsTimeStamp) {
  for (VpxCodec c : {VpxCodec::VP8, VpxCodec::VP9}) {
    SCOPED_TRACE(codec::vpx_codec_name(c));
    auto e = make_encoder(c, 320, 240);
    ASSERT_TRUE(e);
    auto vf = e->encode_to_message(synthetic_input(*e, 0), 1234);
    ASSERT_TRUE(vf) << vf.error().message;
    EXPECT_EQ(vf->union_case(), c == VpxCodec::VP9 ? message::VideoFrame::UnionCase::kVp9s
                                                   : message::VideoFrame::UnionCase::kVp8s);
    ASSERT_EQ(frames_of(*vf).frames.size(), 1u);
    EXPECT_TRUE(frames_of(*vf).frames[0].key);
    EXPECT_EQ(frames_of(*vf).frames[0].pts, 1234);
    EXPECT_EQ(vf->display, 0);
    // No look-ahead: every later frame comes out of its own call too.
    for (int i = 1; i < 5; ++i) {
      auto next = e->encode_to_message(synthetic_input(*e, i), 1234 + i * 33);
      ASSERT_TRUE(next) << next.error().message;
      ASSERT_EQ(frames_of(*next).frames.size(), 1u);
      EXPECT_EQ(frames_of(*next).frames[0].pts, 1234 + i * 33);
    }
  }
}

// A warmed-up encoder's blank picture reaches no one: its first real picture is a
// key frame of its own time that a new decoder shows, and the stream goes on.
TEST(VpxEncoder, AWarmedUpEncoderStartsWithAKeyFrameANewDecoderShows) {
  struct Case {
    VpxCodec codec;
    bool i444;
  } cases[] = {{VpxCodec::VP8, false}, {VpxCodec::VP9, false}, {VpxCodec::VP9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} i444={}", codec::vpx_codec_name(c.codec), c.i444));
    auto plain = make_encoder(c.codec, 320, 240, c.i444);
    auto warmed = make_encoder(c.codec, 320, 240, c.i444);
    ASSERT_TRUE(plain && warmed);
    warmed->warm_up();
    warmed->warm_up();  // once is all it does
    const auto expected = encode_stream(*plain, 1);
    std::vector<message::EncodedVideoFrame> got;
    for (int i = 0; i < 3; ++i) {
      auto vf = warmed->encode_to_message(synthetic_input(*warmed, i), i * 33);
      ASSERT_TRUE(vf) << vf.error().message;
      ASSERT_EQ(frames_of(*vf).frames.size(), 1u);
      got.push_back(frames_of(*vf).frames[0]);
      EXPECT_EQ(got.back().pts, i * 33);
      EXPECT_EQ(got.back().key, i == 0) << "frame " << i;
    }
    ASSERT_EQ(expected.size(), 1u);
    RgbImage want, shown;
    message::Chroma chroma = message::Chroma::I420;
    auto d1 = make_decoder(c.codec);
    ASSERT_TRUE(d1->decode_and_convert({expected[0]}, want, chroma));
    auto d2 = make_decoder(c.codec);
    auto first = d2->decode_and_convert({got[0]}, shown, chroma);
    ASSERT_TRUE(first && *first);
    ASSERT_EQ(shown.raw.size(), want.raw.size());
    double diff = 0;
    for (size_t i = 0; i < want.raw.size(); ++i) diff += std::abs(int(want.raw[i]) - int(shown.raw[i]));
    // The rate control starts from another state, so the two differ by a few
    // levels; the blank picture would differ by about a hundred.
    EXPECT_LT(diff / double(want.raw.size()), 8.0);
    auto rest = d2->decode_and_convert({got[1], got[2]}, shown, chroma);
    ASSERT_TRUE(rest && *rest);
  }
}

// A stream restarted for a new viewer: a key frame a new decoder shows, with the
// times the new run gives from 0 again, and the frames after it follow on.
TEST(VpxEncoder, ARestartedStreamBeginsWithAKeyFrameAtItsOwnTimes) {
  for (VpxCodec c : {VpxCodec::VP8, VpxCodec::VP9}) {
    SCOPED_TRACE(codec::vpx_codec_name(c));
    auto e = make_encoder(c, 320, 240);
    ASSERT_TRUE(e);
    ASSERT_EQ(encode_stream(*e, 5).size(), 5u);
    ASSERT_TRUE(e->restart_stream());
    auto d = make_decoder(c);
    RgbImage shown;
    message::Chroma chroma = message::Chroma::I420;
    for (int i = 0; i < 3; ++i) {
      auto vf = e->encode_to_message(synthetic_input(*e, 10 + i), i * 33);
      ASSERT_TRUE(vf) << vf.error().message;
      ASSERT_EQ(frames_of(*vf).frames.size(), 1u);
      const auto& f = frames_of(*vf).frames[0];
      EXPECT_EQ(f.key, i == 0) << "frame " << i;
      EXPECT_EQ(f.pts, i * 33);
      auto got = d->decode_and_convert({f}, shown, chroma);
      ASSERT_TRUE(got && *got) << "frame " << i;
    }
  }
}

TEST(VpxEncoder, KeyFrameIntervalHonoured) {
  for (VpxCodec c : {VpxCodec::VP8, VpxCodec::VP9}) {
    SCOPED_TRACE(codec::vpx_codec_name(c));
    auto e = make_encoder(c, 160, 120, false, 240);
    ASSERT_TRUE(e);
    size_t since_key = 0, keys = 0, out = 0;
    for (int i = 0; i < 600; ++i) {
      auto vf = e->encode_to_message(synthetic_input(*e, i), i * 33);
      // The rate control may drop a frame; that frame then carries no key either.
      if (!vf) {
        ASSERT_EQ(vf.error().message, "no valid frame");
        ++since_key;
      }
      for (const auto& f : vf ? frames_of(*vf).frames : std::vector<message::EncodedVideoFrame>{}) {
        since_key = f.key ? 0 : since_key + 1;
        keys += f.key;
        ++out;
      }
      ASSERT_LT(since_key, 240u) << "frame " << i;
    }
    EXPECT_GE(keys, 3u);
    EXPECT_GT(out, 0u);
  }
}

// Bare frames of a small stream, for the decoder tests.
std::vector<message::EncodedVideoFrame> small_stream(VpxCodec c, uint32_t w, uint32_t h, int count, bool i444 = false) {
  auto e = make_encoder(c, w, h, i444);
  return e ? encode_stream(*e, count) : std::vector<message::EncodedVideoFrame>{};
}

TEST(VpxDecoder, ConvertsIntoEveryTargetAndGrowsOnly) {
  struct Case {
    VpxCodec codec;
    bool i444;
    RgbFormat format;
    size_t align;
    bool ok;
    message::Chroma chroma;
  };
  const Case cases[] = {
      {VpxCodec::VP9, false, RgbFormat::ABGR, 64, true, message::Chroma::I420},
      {VpxCodec::VP9, false, RgbFormat::Raw, 1, true, message::Chroma::I420},
      {VpxCodec::VP8, false, RgbFormat::ARGB, 4, true, message::Chroma::I420},
      {VpxCodec::VP9, true, RgbFormat::ABGR, 64, true, message::Chroma::I444},
      {VpxCodec::VP9, true, RgbFormat::ARGB, 1, true, message::Chroma::I444},
      // 4:4:4 has no RAW route: an error, and the picture keeps its contents.
      {VpxCodec::VP9, true, RgbFormat::Raw, 1, false, message::Chroma::I420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} i444={} format={}", codec::vpx_codec_name(c.codec), c.i444, int(c.format)));
    const auto stream = small_stream(c.codec, 1366, 768, 2, c.i444);
    ASSERT_EQ(stream.size(), 2u);
    auto d = make_decoder(c.codec);
    ASSERT_TRUE(d);
    RgbImage rgb;
    rgb.format = c.format;
    rgb.align = c.align;
    rgb.raw.assign(16, 0xEE);
    message::Chroma chroma = message::Chroma::I420;
    auto got = d->decode_and_convert({stream[0]}, rgb, chroma);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "unsupported pixfmt: I444");
      EXPECT_EQ(rgb.raw, std::vector<uint8_t>(16, 0xEE));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got);
    EXPECT_EQ(chroma, c.chroma);
    EXPECT_EQ(rgb.width, 1366u);
    EXPECT_EQ(rgb.height, 768u);
    EXPECT_EQ(rgb.raw.size(), rgb.stride() * 768);
    if (c.format == RgbFormat::ABGR && c.align == 64) { EXPECT_EQ(rgb.raw.size(), 4'227'072u); }
    if (c.format == RgbFormat::Raw) { EXPECT_EQ(rgb.stride(), 4098u); }
    // A smaller picture later leaves the buffer as large as it was.
    const size_t grown = rgb.raw.size();
    auto d2 = make_decoder(c.codec);
    const auto small = small_stream(c.codec, 64, 48, 1, c.i444);
    ASSERT_TRUE(d2->decode_and_convert(small, rgb, chroma));
    EXPECT_EQ(rgb.width, 64u);
    EXPECT_EQ(rgb.raw.size(), grown);
  }
}

TEST(VpxDecoder, NoFramesGivesNoPicture) {
  auto d = make_decoder(VpxCodec::VP9);
  RgbImage rgb;
  message::Chroma chroma{};
  auto got = d->decode_and_convert({}, rgb, chroma);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(d->last_planes());
}

void put_bits(std::vector<uint8_t>& out, size_t& bit, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i, ++bit) {
    if (out.size() <= bit / 8) out.push_back(0);
    if ((value >> i) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  }
}

// A VP8 key-frame header announcing w×h, followed by filler.
std::vector<uint8_t> vp8_key_header(uint32_t w, uint32_t h) {
  const uint32_t tag = 0 /* key */ | (1u << 4) /* shown */ | (100u << 5);
  std::vector<uint8_t> f = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), 0x9d, 0x01, 0x2a,
                            uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8)};
  f.resize(200, 0x55);
  return f;
}

// A VP9 profile-0 key-frame header announcing w×h, followed by filler.
std::vector<uint8_t> vp9_key_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> f;
  size_t bit = 0;
  put_bits(f, bit, 2, 2);         // frame marker
  put_bits(f, bit, 0, 2);         // profile 0
  put_bits(f, bit, 0, 1);         // not an existing frame
  put_bits(f, bit, 0, 1);         // key frame
  put_bits(f, bit, 1, 1);         // shown
  put_bits(f, bit, 0, 1);         // no error resilience
  put_bits(f, bit, 0x498342, 24);  // sync code
  put_bits(f, bit, 1, 3);         // BT.601
  put_bits(f, bit, 0, 1);         // studio range
  put_bits(f, bit, w - 1, 16);
  put_bits(f, bit, h - 1, 16);
  put_bits(f, bit, 0, 1);  // render size = frame size
  f.resize(200, 0x55);
  return f;
}

message::EncodedVideoFrame frame_of(std::vector<uint8_t> data, bool key = true) {
  message::EncodedVideoFrame f;
  f.data = base::wire::Bytes(std::span<const uint8_t>(data));
  f.key = key;
  return f;
}

TEST(VpxDecoder, RefusesOversizedPicturesBeforeAllocating) {
  struct Case {
    VpxCodec codec;
    uint32_t w, h;
  };
  const Case cases[] = {
      {VpxCodec::VP8, 16000, 16000},
      {VpxCodec::VP8, 8193, 16},  // one side over, few pixels
      {VpxCodec::VP9, 16384, 16384},
      {VpxCodec::VP9, 65536, 65536},
      {VpxCodec::VP9, 9000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{}", codec::vpx_codec_name(c.codec), c.w, c.h));
    auto d = make_decoder(c.codec);
    ASSERT_TRUE(d);
    RgbImage rgb;
    message::Chroma chroma{};
    const auto frame = frame_of(c.codec == VpxCodec::VP8 ? vp8_key_header(c.w, c.h) : vp9_key_header(c.w, c.h));
    const std::vector<message::EncodedVideoFrame> frames{frame};
    auto got = d->decode_and_convert(frames, rgb, chroma);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("too large"), std::string::npos) << got.error().message;
    EXPECT_TRUE(rgb.raw.empty());
    EXPECT_FALSE(d->last_planes());
    // The refusal leaves the decoder usable for the stream that follows.
    const auto good = small_stream(c.codec, 64, 48, 1);
    auto next = d->decode_and_convert(good, rgb, chroma);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(*next);
    EXPECT_EQ(rgb.width, 64u);
  }
}

TEST(VpxDecoder, FrameBufferRequestsAboveTheCapAreRefused) {
  // Sizes libvpx asks for at allowed and refused pictures.
  vpx_codec_frame_buffer_t fb{};
  EXPECT_LT(FrameBufferPool::get(nullptr, FrameBufferPool::max_buffer_size() + 1, &fb), 0);
  EXPECT_EQ(fb.data, nullptr);
  FrameBufferPool pool;
  ASSERT_EQ(FrameBufferPool::get(&pool, 1000, &fb), 0);
  EXPECT_GE(fb.size, 1000u);
  EXPECT_TRUE(pool.contains(fb.priv, fb.data, 1000));
  EXPECT_FALSE(pool.contains(fb.priv, fb.data + 1, fb.size));
  EXPECT_EQ(FrameBufferPool::release(&pool, &fb), 0);
  // A released buffer is handed out again instead of a new one.
  ASSERT_EQ(FrameBufferPool::get(&pool, 800, &fb), 0);
  EXPECT_EQ(pool.buffer_count(), 1u);
  // 8192×8192 in 4:4:4 fits under the cap.
  EXPECT_GE(FrameBufferPool::max_buffer_size(), size_t{3} * 8192 * 8192);
}

TEST(VpxDecoder, CorruptFramesFailWithoutCrashing) {
  for (VpxCodec c : {VpxCodec::VP8, VpxCodec::VP9}) {
    SCOPED_TRACE(codec::vpx_codec_name(c));
    const auto stream = small_stream(c, 96, 64, 4);
    ASSERT_EQ(stream.size(), 4u);
    const auto key = std::vector<uint8_t>(stream[0].data.span().begin(), stream[0].data.span().end());
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {0xFF},
        std::vector<uint8_t>(key.begin(), key.begin() + key.size() / 3),
        std::vector<uint8_t>(4096, 0xA5),
    };
    for (size_t i = 3; i < key.size(); i += key.size() / 7 + 1) {
      auto flipped = key;
      flipped[i] ^= 0x5A;
      bad.push_back(std::move(flipped));
    }
    for (size_t i = 0; i < bad.size(); ++i) {
      SCOPED_TRACE(i);
      auto d = make_decoder(c);
      RgbImage rgb;
      message::Chroma chroma{};
      // An error or a picture of the stream's size; never a crash.
      auto got = d->decode_and_convert({frame_of(bad[i]), stream[1]}, rgb, chroma);
      if (got && *got) { EXPECT_TRUE(decoded_size_allowed(rgb.width, rgb.height)); }
    }
    // An inter frame without its key frame.
    auto d = make_decoder(c);
    RgbImage rgb;
    message::Chroma chroma{};
    auto got = d->decode_and_convert({stream[2]}, rgb, chroma);
    EXPECT_TRUE(!got || !*got);
  }
}

TEST(VpxDecoder, SteadyStateAllocatesNothing) {
  if (!kestrel_test::alloc_counter_available()) GTEST_SKIP() << "allocation counter unavailable";
  for (VpxCodec c : {VpxCodec::VP8, VpxCodec::VP9}) {
    SCOPED_TRACE(codec::vpx_codec_name(c));
    auto e = make_encoder(c, 320, 240);
    ASSERT_TRUE(e);
    constexpr int kWarm = 30, kCount = 100;
    std::vector<message::VideoFrame> calls;
    calls.reserve(kWarm + kCount);
    // A real-time encoder may drop frames when the machine is busy: encode until
    // there are enough, counting our side of every call after the warm-up (only
    // the message it returns: the packet's copy, the frame list, the member).
    size_t enc_allocs = 0, enc_calls = 0;
    for (int i = 0; calls.size() < size_t{kWarm + kCount} && i < 3 * (kWarm + kCount); ++i) {
      const auto input = synthetic_input(*e, i);
      const bool counted = calls.size() >= size_t{kWarm};
      if (counted) kestrel_test::alloc_counter_start();
      auto vf = e->encode_to_message(input, i * 33);
      if (counted) {
        enc_allocs += kestrel_test::alloc_counter_stop();
        ++enc_calls;
      }
      if (vf) {
        ASSERT_EQ(frames_of(*vf).frames.size(), 1u);
        calls.push_back(std::move(*vf));
      }
    }
    ASSERT_EQ(calls.size(), size_t{kWarm + kCount});
    EXPECT_LE(enc_allocs, enc_calls * 3) << enc_allocs;
    RecordProperty("encoder_allocations_per_frame", fmt::format("{:.2f}", double(enc_allocs) / double(enc_calls)));

    auto d = make_decoder(c);
    RgbImage rgb;
    message::Chroma chroma{};
    for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(d->decode_and_convert(frames_of(calls[i]).frames, rgb, chroma));
    kestrel_test::alloc_counter_start();
    size_t pictures = 0;
    for (int i = kWarm; i < kWarm + kCount; ++i) {
      auto got = d->decode_and_convert(frames_of(calls[i]).frames, rgb, chroma);
      pictures += got && *got;
    }
    EXPECT_EQ(kestrel_test::alloc_counter_stop(), 0u);
    EXPECT_EQ(pictures, size_t{kCount});
  }
}

// ---------------------------------------------------------------------------
// Round trips from a real X server through capture, conversion, encoder and decoder.

using test::RunResult;
using test::run;

// Puts a moving test pattern on the root window of screen 0: a checkered
// background with a scrolling band and a box that moves across it.
class PatternPainter {
 public:
  PatternPainter(const std::string& display, uint32_t w, uint32_t h)
      : c_(xcb_connect(display.c_str(), nullptr)), w_(w), h_(h), speed_(std::max<uint32_t>(1, w / 480)), base_((w + speed_ * 160) * h * 4) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    root_ = it.data->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
    const size_t bw = w + speed_ * 160;
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < bw; ++x) {
        uint8_t* p = &base_[(y * bw + x) * 4];
        const bool check = ((x / 48) + (y / 48)) % 2 == 0;
        p[0] = uint8_t(check ? 40 + (y * 150 / h) : 200);  // B
        p[1] = uint8_t((x * 7) / 10);                      // G
        p[2] = uint8_t(check ? 220 : 30 + (x * 200 / bw));  // R
        p[3] = 0;
      }
    row_.resize(size_t{w} * 4);
    const uint32_t max_bytes = xcb_get_maximum_request_length(c_) * 4;
    strip_rows_ = std::max<uint32_t>(1, (max_bytes - 256) / (w * 4));
    strip_.resize(size_t{w} * 4 * std::min(strip_rows_, h));
  }
  ~PatternPainter() { xcb_disconnect(c_); }

  void paint(int t) {
    const size_t bw = w_ + speed_ * 160;
    for (uint32_t y0 = 0; y0 < h_; y0 += strip_rows_) {
      const uint32_t rows = std::min(strip_rows_, h_ - y0);
      for (uint32_t r = 0; r < rows; ++r) {
        // A band scrolls sideways; the rest stays put, as on most screens.
        const uint32_t y = y0 + r;
        const size_t shift = y >= h_ / 3 && y < h_ / 3 + h_ / 6 ? size_t(t) * speed_ : 0;
        std::memcpy(&strip_[size_t{r} * w_ * 4], &base_[(y * bw + shift) * 4], size_t{w_} * 4);
        // A bright box that moves the other way.
        const uint32_t by = (uint32_t(t) * speed_) % h_, bx = (uint32_t(t) * 2 * speed_) % w_;
        if (y >= by && y < by + h_ / 6)
          for (uint32_t x = bx; x < std::min(w_, bx + w_ / 5); ++x)
            std::memset(&strip_[(size_t{r} * w_ + x) * 4], 0xF0, 3);
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, uint16_t(w_), uint16_t(rows), 0, int16_t(y0), 0, 24,
                    uint32_t(size_t{w_} * 4 * rows), strip_.data());
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  uint32_t w_, h_;
  uint32_t speed_;  // pixels per frame, in proportion to the screen
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::vector<uint8_t> base_, row_, strip_;
  uint32_t strip_rows_ = 1;
};

double psnr(std::span<const uint8_t> a, size_t a_stride, const PlaneView& b, size_t w, size_t h) {
  double se = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const double d = double(a[y * a_stride + x]) - double(b.data[y * b.stride + x]);
      se += d * d;
    }
  const double mse = se / double(w * h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void append_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

struct RoundTripCase {
  VpxCodec codec;
  uint32_t w, h;
  double min_frame_psnr, min_mean_psnr;
  bool md5;
};

class VpxRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(VpxRoundTrip, XvfbCaptureEncodeDecode) {
  const auto& c = GetParam();
  test_support::Xvfb xvfb({fmt::format("{}x{}x24", c.w, c.h)});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb unavailable";
  test::ScopedEnv server("TARNOVEL_FORCED_DISPLAY_SERVER", "x11");
  test::ScopedEnv display("DISPLAY", xvfb.display());
  auto displays = enumerate_displays();
  ASSERT_TRUE(displays && !displays->empty());
  auto capturer = Capturer::create(displays->front());
  ASSERT_TRUE(capturer) << capturer.error().message;
  PatternPainter painter(xvfb.display(), c.w, c.h);

  auto e = make_encoder(c.codec, c.w, c.h);
  auto d = make_decoder(c.codec);
  ASSERT_TRUE(e && d);
  const auto fmt_in = e->input_format();
  std::vector<uint8_t> yuv, mid;
  RgbImage rgb;
  message::Chroma chroma{};
  std::string ivf(32, '\0');
  std::ofstream planes_out;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vpx_rt_{}_{}", ::getpid(), c.w);
  if (c.md5) {
    fs::create_directories(dir);
    planes_out.open(dir / "planes.yuv", std::ios::binary);
  }
  constexpr int kFrames = 150;
  int out_frames = 0;
  double sum = 0, worst = 1e9;
  for (int i = 0; i < kFrames; ++i) {
    painter.paint(i);
    auto frame = (*capturer)->frame(100ms);
    ASSERT_TRUE(frame) << i << ": " << frame.error().message;
    auto converted = convert::frame_to_yuv(*frame, fmt_in, yuv, mid);
    ASSERT_TRUE(converted) << converted.error().message;
    auto vf = e->encode_to_message(*converted, i * 33);
    ASSERT_TRUE(vf) << i << ": " << vf.error().message;
    const auto& frames = frames_of(*vf).frames;
    for (const auto& f : frames) {
      std::string h;
      append_u32(h, uint32_t(f.data.size()));
      append_u32(h, uint32_t(f.pts));
      append_u32(h, 0);
      ivf += h;
      ivf.append(f.data.view());
    }
    auto got = d->decode_and_convert(frames, rgb, chroma);
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    ASSERT_TRUE(*got) << i;
    ++out_frames;
    const auto planes = d->last_planes();
    ASSERT_TRUE(planes);
    const double p = psnr(*converted, fmt_in.stride[0], planes->planes[0], c.w, c.h);
    sum += p;
    worst = std::min(worst, p);
    EXPECT_GE(p, c.min_frame_psnr) << "frame " << i;
    if (c.md5)
      for (const auto& pl : planes->planes)
        for (size_t r = 0; r < pl.rows; ++r)
          planes_out.write(reinterpret_cast<const char*>(pl.data.data() + r * pl.stride), std::streamsize(pl.width));
  }
  EXPECT_EQ(out_frames, kFrames);
  EXPECT_GE(sum / kFrames, c.min_mean_psnr) << "worst " << worst;
  RecordProperty("mean_psnr_y", fmt::format("{:.2f}", sum / kFrames));

  if (!c.md5) return;
  planes_out.close();
  // IVF: the file header, then a 12-byte header per frame.
  std::string head = "DKIF";
  head += std::string("\0\0\x20\0", 4);
  head += c.codec == VpxCodec::VP9 ? "VP90" : "VP80";
  head += char(c.w & 0xFF);
  head += char(c.w >> 8);
  head += char(c.h & 0xFF);
  head += char(c.h >> 8);
  append_u32(head, 1000);
  append_u32(head, 1);
  append_u32(head, kFrames);
  append_u32(head, 0);
  ivf.replace(0, 32, head);
  std::ofstream(dir / "stream.ivf", std::ios::binary) << ivf;
  const auto ours = run({"/usr/bin/md5sum", (dir / "planes.yuv").string()});
  const auto theirs = run({PT_VPXDEC, "--md5", "--i420", "-o", (dir / "out.yuv").string(), (dir / "stream.ivf").string()});
  fs::remove_all(dir);
  ASSERT_EQ(ours.status, 0);
  ASSERT_EQ(theirs.status, 0);
  ASSERT_GE(ours.out.size(), 32u);
  ASSERT_GE(theirs.out.size(), 32u);
  EXPECT_EQ(ours.out.substr(0, 32), theirs.out.substr(0, 32));
}

INSTANTIATE_TEST_SUITE_P(Sizes, VpxRoundTrip,
                         ::testing::Values(RoundTripCase{VpxCodec::VP9, 1920, 1080, 35, 38, false},
                                           RoundTripCase{VpxCodec::VP8, 1920, 1080, 32, 38, false},
                                           RoundTripCase{VpxCodec::VP9, 1366, 768, 35, 38, false},
                                           RoundTripCase{VpxCodec::VP8, 1366, 768, 32, 38, false},
                                           RoundTripCase{VpxCodec::VP9, 333, 187, 35, 38, true},
                                           RoundTripCase{VpxCodec::VP8, 333, 187, 32, 38, true}),
                         [](const auto& info) {
                           return fmt::format("{}_{}x{}", codec::vpx_codec_name(info.param.codec), info.param.w,
                                              info.param.h);
                         });

}  // namespace
}  // namespace kestrel::common::vpxcodec

namespace kestrel::common::vpxcodec {
namespace {

using ::test::Box;

// A heal brings the region's cells of a lossy stream to the input exactly (VP9) or
// within a few levels (VP8 has no lossless mode) and leaves the rest as the decoder
// had it; it is a frame of the stream itself, so no key frame follows and the
// frames after it keep the healed region.
TEST(VpxEncoder, AHealMendsItsRegionAndTheStreamGoesOnFromIt) {
  struct Case {
    VpxCodec codec;
    bool i444;
    int most;  // the largest plane difference allowed in the region after the heal
  } cases[] = {{VpxCodec::VP8, false, 5}, {VpxCodec::VP9, false, 0}, {VpxCodec::VP9, true, 0}};
  for (const auto& [c, threads] : {std::pair{cases[0], 1u}, std::pair{cases[0], 4u}, std::pair{cases[1], 1u},
                                   std::pair{cases[1], 4u}, std::pair{cases[2], 4u}}) {
    SCOPED_TRACE(fmt::format("{} i444={} threads={}", codec::vpx_codec_name(c.codec), c.i444, threads));
    struct Forced {
      explicit Forced(uint32_t n) {
        codec::set_machine_load_probe([n] { return codec::MachineLoad{2ull * n, 64ull << 30, 0.0}; });
      }
      ~Forced() { codec::set_machine_load_probe(nullptr); }
    } forced(threads);
    constexpr size_t kW = 640, kH = 360;
    auto e = make_encoder(c.codec, kW, kH, c.i444, std::nullopt, 0.67f);
    auto d = make_decoder(c.codec);
    ASSERT_TRUE(e && d);
    const auto f = e->input_format();
    RgbImage rgb;
    message::Chroma chroma = message::Chroma::I420;
    int64_t ms = 0;
    // Every frame that comes out is decoded; the rate control may drop some.
    auto encode = [&](const std::vector<uint8_t>& in) {
      auto vf = e->encode_to_message(in, ms);
      ms += 33;
      if (!vf && vf.error().message == "no valid frame") return;
      ASSERT_TRUE(vf) << vf.error().message;
      ASSERT_TRUE(d->decode_and_convert(frames_of(*vf).frames, rgb, chroma));
    };
    for (int i = 0; i <= 8; ++i) encode(::test::heal_scene(f, 40 + 20 * i, 500));
    const Box window{200, 48, 192, 128};
    const auto still = ::test::heal_scene(f, 200, 500);
    for (int i = 0; i < 3; ++i) encode(still);  // the last picture is in, whatever was dropped
    ASSERT_GT(::test::difference(*d->last_planes(), still, window, true, f), 4) << "nothing to heal";
    const ::test::PlaneCopy before(*d->last_planes());
    ms += 500;
    auto heal = e->encode_heal(still, ms, ::test::region_of(f, window));
    ASSERT_TRUE(heal) << heal.error().message;
    const auto& pictures = frames_of(*heal).frames;
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_FALSE(pictures[0].key);
    EXPECT_EQ(pictures[0].pts, ms);
    ASSERT_TRUE(d->decode_and_convert(pictures, rgb, chroma));
    const int after = ::test::difference(*d->last_planes(), still, window, true, f);
    RecordProperty(fmt::format("heal_difference_{}_{}_{}", codec::vpx_codec_name(c.codec), c.i444, threads), after);
    EXPECT_LE(after, c.most);
    // Beyond the region's cells (and the few pixels the loop filters reach past
    // their edge) the picture is what it was.
    EXPECT_EQ(::test::difference(*d->last_planes(), before.planes, Box{184, 24, 240, 176}, false, f), 0);
    // The stream goes on beside the healed window, coding only where the square
    // moves, as the video loop has it: no key frame, and the window stays.
    int out = 0;
    for (int i = 0; i < 12; ++i, ms += 33) {
      const auto moved = ::test::region_of(f, Box{470 - 10 * static_cast<size_t>(i), 8, 44, 24});
      e->set_changed_region(&moved);
      auto next = e->encode_to_message(::test::heal_scene(f, 200, 480 - 10 * i), ms);
      if (!next && next.error().message == "no valid frame") continue;
      ASSERT_TRUE(next) << next.error().message;
      ASSERT_FALSE(frames_of(*next).frames.empty());
      EXPECT_FALSE(frames_of(*next).frames[0].key) << "frame " << i;
      ASSERT_TRUE(d->decode_and_convert(frames_of(*next).frames, rgb, chroma));
      ++out;
    }
    EXPECT_GE(out, 6);
    EXPECT_LE(::test::difference(*d->last_planes(), still, window, true, f), c.most) << "the heal was undone";
    // Most of the picture: a key frame of the stream at quantizer 0 for VP8, within
    // a level or two; VP9's frame of the region stays exact.
    const Box all{0, 0, kW, kH};
    const auto moved = ::test::heal_scene(f, 60, 300);
    e->set_changed_region(nullptr);
    for (int i = 0; i < 3; ++i) encode(moved);
    heal = e->encode_heal(moved, ms += 500, ::test::region_of(f, all));
    ASSERT_TRUE(heal) << heal.error().message;
    EXPECT_EQ(frames_of(*heal).frames[0].key, c.codec == VpxCodec::VP8);
    ASSERT_TRUE(d->decode_and_convert(frames_of(*heal).frames, rgb, chroma));
    EXPECT_LE(::test::difference(*d->last_planes(), moved, all, true, f), c.codec == VpxCodec::VP8 ? 3 : 0);
    EXPECT_EQ(e->settings().min_quantizer, make_encoder(c.codec, kW, kH, c.i444, std::nullopt, 0.67f)->settings().min_quantizer);
  }
}

}  // namespace
}  // namespace kestrel::common::vpxcodec
