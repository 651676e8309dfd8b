#include "kestrel/codec/codec.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"

namespace kestrel::common::codec {

void PrintTo(CodecFormat format, std::ostream* os) { *os << codec_format_name(format); }

namespace {

using Prefer = message::SupportedDecoding::PreferCodec;
using wyq_common::config::Config;

constexpr uint64_t kGiB = 1ull << 30;

struct Peer {
  Prefer prefer = Prefer::Auto;
  int32_t vp8 = 1;
  int32_t av1 = 1;
};

message::SupportedDecoding decoding(const Peer& p) {
  message::SupportedDecoding d;
  d.ability_vp9 = 1;
  d.ability_vp8 = p.vp8;
  d.ability_av1 = p.av1;
  d.prefer = p.prefer;
  return d;
}

class Negotiation : public test::TempHome {
 protected:
  void TearDown() override {
    for (int32_t id = 1; id <= 8; ++id) Encoder::update(EncodingUpdate::remove(id));
    set_total_memory_probe(nullptr);
    set_av1_test_state(Av1TestState::NotRun);
    set_current_encode_format(CodecFormat::VP9);
    test::TempHome::TearDown();
  }
  // Connects the peers as ids 1, 2, ... and returns the format chosen.
  static CodecFormat negotiate(const std::vector<Peer>& peers, uint64_t memory, const std::string& av1_test,
                               Av1TestState test_state = Av1TestState::NotRun) {
    EXPECT_TRUE(Config::set_option("av1-test", av1_test));
    set_av1_test_state(test_state);
    set_total_memory_probe([memory] { return memory; });
    for (int32_t id = 1; id <= 8; ++id) Encoder::update(EncodingUpdate::remove(id));
    set_current_encode_format(CodecFormat::Unknown);
    int32_t id = 0;
    for (const auto& p : peers) Encoder::update(EncodingUpdate::update(++id, decoding(p)));
    Encoder::update(EncodingUpdate::check());
    return current_encode_format();
  }
};

TEST_F(Negotiation, ChoosesTheFormatEveryPeerDecodes) {
  struct Case {
    const char* what;
    std::vector<Peer> peers;
    uint64_t memory;
    std::string av1_test;
    CodecFormat expected;
    Av1TestState test_state = Av1TestState::NotRun;
  };
  const std::vector<Case> cases{
      {"no peers, large memory", {}, 16 * kGiB, "Y", CodecFormat::VP9},
      {"no peers, small memory", {}, 2 * kGiB, "Y", CodecFormat::VP9},
      {"AV1 first ties with VP9", {{Prefer::AV1}, {Prefer::VP9}}, 16 * kGiB, "Y", CodecFormat::AV1},
      {"VP9 first ties with AV1", {{Prefer::VP9}, {Prefer::AV1}}, 16 * kGiB, "Y", CodecFormat::VP9},
      {"VP8 twice beats AV1", {{Prefer::VP8}, {Prefer::VP8}, {Prefer::AV1}}, 16 * kGiB, "Y", CodecFormat::VP8},
      {"AV1 beats VP8 twice later", {{Prefer::AV1}, {Prefer::AV1}, {Prefer::VP8}}, 16 * kGiB, "Y", CodecFormat::AV1},
      {"AV1 preferred but not decodable", {{Prefer::AV1, 1, 0}}, 16 * kGiB, "Y", CodecFormat::VP9},
      {"AV1 preferred, one peer cannot", {{Prefer::AV1}, {Prefer::Auto, 1, 0}}, 16 * kGiB, "Y", CodecFormat::VP9},
      {"AV1 preferred but not decodable, small memory", {{Prefer::AV1, 1, 0}}, 2 * kGiB, "Y", CodecFormat::VP8},
      {"VP8 preferred but one peer cannot", {{Prefer::VP8, 1}, {Prefer::Auto, 0}}, 16 * kGiB, "Y", CodecFormat::AV1},
      {"H264 preference is never usable", {{Prefer::H264}}, 16 * kGiB, "Y", CodecFormat::AV1},
      {"AV1 able, no preference", {{}, {}}, 16 * kGiB, "Y", CodecFormat::AV1},
      {"AV1 able, test not run yet", {{}}, 16 * kGiB, "", CodecFormat::AV1},
      {"AV1 test failed", {{}, {}}, 16 * kGiB, "N", CodecFormat::VP9},
      {"AV1 test failed, small memory", {{}}, 4 * kGiB, "N", CodecFormat::VP8},
      {"AV1 test still running", {{}}, 16 * kGiB, "", CodecFormat::VP9, Av1TestState::Running},
      {"AV1 test failed, result not stored", {{}}, 16 * kGiB, "", CodecFormat::VP9, Av1TestState::Failed},
      {"AV1 test passed in this run", {{}}, 16 * kGiB, "Y", CodecFormat::AV1, Av1TestState::Passed},
      {"exactly 4 GiB takes VP8", {{}}, 4 * kGiB, "Y", CodecFormat::VP8},
      {"just over 4 GiB", {{}}, 4 * kGiB + 1, "Y", CodecFormat::AV1},
      {"small memory, VP8 not decodable", {{Prefer::Auto, 0, 0}}, 2 * kGiB, "Y", CodecFormat::VP9},
      {"preference overrides small memory", {{Prefer::VP9}}, 2 * kGiB, "Y", CodecFormat::VP9},
      {"AV1 preference ignores the failed test", {{Prefer::AV1}}, 16 * kGiB, "N", CodecFormat::AV1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(negotiate(c.peers, c.memory, c.av1_test, c.test_state), c.expected);
  }
}

TEST_F(Negotiation, PeerWithoutAbilitiesGetsVp9AndLeavesOnRemove) {
  set_total_memory_probe([] { return 2 * kGiB; });
  Encoder::update(EncodingUpdate::update(1, decoding({Prefer::Auto, 1, 1})));
  EXPECT_EQ(current_encode_format(), CodecFormat::VP8);
  Encoder::update(EncodingUpdate::new_only_vp9(2));
  EXPECT_EQ(current_encode_format(), CodecFormat::VP9);
  auto only = peer_decoding(2);
  ASSERT_TRUE(only);
  message::SupportedDecoding expected;
  expected.ability_vp9 = 1;
  EXPECT_EQ(*only, expected);

  Encoder::update(EncodingUpdate::remove(2));
  EXPECT_EQ(current_encode_format(), CodecFormat::VP8);
  Encoder::update(EncodingUpdate::remove(2));  // no entry left: nothing happens
  EXPECT_EQ(peer_count(), 1u);
  Encoder::update(EncodingUpdate::update(1, decoding({Prefer::VP9})));
  EXPECT_EQ(peer_count(), 1u);
  EXPECT_EQ(current_encode_format(), CodecFormat::VP9);
}

TEST_F(Negotiation, LogsTheUpdateAndTheChoice) {
  set_total_memory_probe([] { return 16 * kGiB; });
  ASSERT_TRUE(Config::set_option("av1-test", "Y"));
  wyq_common::log::Capture capture;
  Encoder::update(EncodingUpdate::check());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "update:Check");
  EXPECT_EQ(records[0].target, "kestrel::common::codec");

  capture.clear();
  Encoder::update(EncodingUpdate::update(3, decoding({Prefer::VP9, 0, 1})));
  Encoder::update(EncodingUpdate::new_only_vp9(4));
  EXPECT_EQ(capture.count("update:NewOnlyVP9(4)"), 1u);
  EXPECT_EQ(capture.count("usable: vp8=false, av1=true, h264=false, h265=false"), 1u);
  EXPECT_EQ(capture.count("usable: vp8=false, av1=false, h264=false, h265=false"), 1u);
  EXPECT_EQ(capture.count("connection count: 1, used preference: VP9, encoder: VP9"), 1u);
  EXPECT_EQ(capture.count("connection count: 2, used preference: VP9, encoder: VP9"), 1u);
  EXPECT_EQ(capture.count_containing("update:Update(3, "), 1u);
  capture.clear();
  Encoder::update(EncodingUpdate::remove(3));
  Encoder::update(EncodingUpdate::remove(4));
  EXPECT_EQ(capture.count("update:Remove(4)"), 1u);
  EXPECT_EQ(capture.count("connection count: 1, used preference: Auto, encoder: VP9"), 1u);
  EXPECT_EQ(capture.count_containing("connection count: 0"), 0u);
}

class Decodings : public test::TempHome {};

TEST_F(Decodings, PreferencesComeFromThePeersOptions) {
  struct Case {
    std::map<std::string, std::string> options;
    Prefer prefer;
    message::Chroma chroma;
  };
  const std::vector<Case> cases{
      {{}, Prefer::Auto, message::Chroma::I420},
      {{{"codec-preference", "vp8"}}, Prefer::VP8, message::Chroma::I420},
      {{{"codec-preference", "vp9"}, {"i444", "Y"}}, Prefer::VP9, message::Chroma::I444},
      {{{"codec-preference", "av1"}, {"i444", "y"}}, Prefer::AV1, message::Chroma::I420},
      {{{"codec-preference", "h265"}}, Prefer::H265, message::Chroma::I420},
      {{{"codec-preference", "AV1"}}, Prefer::Auto, message::Chroma::I420},
      {{{"codec-preference", "auto"}}, Prefer::Auto, message::Chroma::I420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    wyq_common::config::PeerConfig peer;
    peer.options = c.options;
    peer.store_locked("123456789");
    const auto d = supported_decodings("123456789", {});
    EXPECT_EQ(d.prefer, c.prefer);
    EXPECT_EQ(d.prefer_chroma, c.chroma);
    // Without a peer the stored options play no part.
    EXPECT_EQ(supported_decodings(std::nullopt, {}).prefer, Prefer::Auto);
  }
}

TEST_F(Decodings, ExcludedFormatsAreNotClaimed) {
  const auto all = supported_decodings(std::nullopt, {});
  EXPECT_EQ(std::tuple(all.ability_vp8, all.ability_vp9, all.ability_av1, all.ability_h264, all.ability_h265),
            std::tuple(1, 1, 1, 0, 0));
  const auto some = supported_decodings(std::nullopt, {CodecFormat::VP8, CodecFormat::AV1, CodecFormat::H264});
  EXPECT_EQ(std::tuple(some.ability_vp8, some.ability_vp9, some.ability_av1, some.ability_h264, some.ability_h265),
            std::tuple(0, 1, 0, 0, 0));
  EXPECT_EQ(supported_decodings(std::nullopt, {CodecFormat::VP9}).ability_vp9, 0);
}

}  // namespace
}  // namespace kestrel::common::codec

namespace kestrel::common::codec {
namespace {

TEST(EncoderSettings, BaseBitrateTakesTheNearestRow) {
  struct Case {
    uint32_t w, h, kbps;
  } cases[] = {
      {1920, 1080, 2073}, {1900, 1000, 1899}, {640, 480, 400}, {7680, 4320, 12000}, {1, 1, 0}, {0, 0, 0},
      {3840, 2160, 5000}, {1366, 768, 1100},
  };
  for (const auto& c : cases) EXPECT_EQ(base_bitrate(c.w, c.h), c.kbps) << c.w << "x" << c.h;
}

TEST(EncoderSettings, QualityMapsToQuantizersAndRoundedBitrate) {
  struct Case {
    float q;
    QuantizerBounds bounds;
    RateSettings want;
  } cases[] = {
      {0.67f, kVpxQuantizerBounds, {24, 50, 1389}},  // rounded, not truncated (1388.9)
      {1.0f, kVpxQuantizerBounds, {18, 47, 2073}},
      {0.0f, kVpxQuantizerBounds, {36, 56, 0}},
      {2.0f, kVpxQuantizerBounds, {0, 37, 4146}},
      {3.5f, kVpxQuantizerBounds, {0, 37, 7256}},  // quantizers stop at 2.0, the bitrate does not
      {1.0f, kAomQuantizerBounds, {15, 35, 2073}},
      {0.0f, kAomQuantizerBounds, {24, 45, 0}},
      {2.0f, kAomQuantizerBounds, {5, 25, 4146}},
      {-1.0f, kAomQuantizerBounds, {24, 45, 0}},
  };
  for (const auto& c : cases) {
    const auto r = quality_transform(c.q, 1920, 1080, c.bounds);
    EXPECT_EQ(r.min_quantizer, c.want.min_quantizer) << c.q;
    EXPECT_EQ(r.max_quantizer, c.want.max_quantizer) << c.q;
    EXPECT_EQ(r.target_bitrate, c.want.target_bitrate) << c.q;
  }
}

TEST(EncoderSettings, ThreadCountFollowsProcessorsLoadAndMemory) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    MachineLoad load;
    uint32_t threads;
  } cases[] = {
      {{8, 16 * kGiB, 1.0}, 4},  {{8, 16 * kGiB, 7.5}, 1}, {{8, 3 * kGiB, 0}, 1},  {{16, 64 * kGiB, 0}, 8},
      {{6, 16 * kGiB, 0}, 2},    {{1, 16 * kGiB, 0}, 1},   {{0, 0, 0}, 1},         {{256, 1024 * kGiB, 0}, 64},
      {{8, 16 * kGiB, 100}, 1},  {{64, 40 * kGiB, 0}, 16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codec_thread_count_for(c.load), c.threads) << c.load.cpus << " " << c.load.loadavg;
  // The real machine's figures give some power of two.
  const uint32_t real = codec_thread_count();
  EXPECT_GE(real, 1u);
  EXPECT_EQ(real & (real - 1), 0u);
}

TEST(EncoderSettings, ThreadCountLogsAtMostEveryTwoSeconds) {
  set_machine_load_probe([] { return MachineLoad{8, 16ull << 30, 1.0}; });
  wyq_common::log::Capture capture;
  EXPECT_EQ(codec_thread_count(), 4u);
  EXPECT_EQ(codec_thread_count(), 4u);
  set_machine_load_probe(nullptr);
  EXPECT_LE(capture.count_containing("cpu num: "), 1u);
  const auto lines = capture.count("cpu num: 8, cpu loadavg: 1, available memory: 16G, codec thread: 4");
  EXPECT_LE(lines, 1u);
}

TEST(EncoderSettings, ConfigDebugTextAndFallback) {
  EncoderConfig vpx = VpxEncoderConfig{1920, 1080, 1.0f, VpxCodec::VP9, 240};
  EncoderConfig aom = AomEncoderConfig{640, 480, 0.67f, std::nullopt};
  EXPECT_EQ(encoder_config_debug_text(vpx),
            "VPX(VpxEncoderConfig { width: 1920, height: 1080, quality: 1.0, codec: VP9, keyframe_interval: "
            "Some(240) })");
  EXPECT_EQ(encoder_config_debug_text(aom),
            "AOM(AomEncoderConfig { width: 640, height: 480, quality: 0.67, keyframe_interval: None })");

  set_current_encode_format(CodecFormat::H265);
  wyq_common::log::Capture capture;
  update_fallback_format(vpx);
  EXPECT_EQ(fallback_format(), CodecFormat::VP9);
  EXPECT_EQ(capture.count("codec fallback: H265 -> VP9"), 1u);
  update_fallback_format(vpx);  // unchanged: no second line
  EXPECT_EQ(capture.count_containing("codec fallback"), 1u);
  update_fallback_format(aom);
  EXPECT_EQ(fallback_format(), CodecFormat::AV1);
  set_current_encode_format(CodecFormat::VP9);
}

TEST(EncoderSettings, CodecCallErrorNamesTheCallSite) {
  const auto e = codec_call_error(-3, "kestrel::common::vpxcodec");
  EXPECT_TRUE(e.what().starts_with("errcode=-3 kestrel::common::vpxcodec:")) << e.what();
  EXPECT_NE(e.what().find("codec_test.cpp:"), std::string::npos) << e.what();
}

class ChromaChoice : public test::TempHome {};

TEST_F(ChromaChoice, FourFourFourOnlyWhenEveryPeerAsksAndDecodesIt) {
  auto peer = [](message::Chroma chroma, bool vp9, bool av1) {
    message::SupportedDecoding d;
    d.ability_vp9 = 1;
    d.prefer_chroma = chroma;
    d.i444.mut().vp9 = vp9;
    d.i444.mut().av1 = av1;
    return d;
  };
  using message::Chroma;
  const EncoderConfig vp9 = VpxEncoderConfig{64, 64, 1.0f, VpxCodec::VP9, {}};
  const EncoderConfig vp8 = VpxEncoderConfig{64, 64, 1.0f, VpxCodec::VP8, {}};
  const EncoderConfig av1 = AomEncoderConfig{64, 64, 1.0f, {}};
  struct Case {
    std::vector<message::SupportedDecoding> peers;
    bool vp9, vp8, av1;
  } cases[] = {
      {{}, false, false, false},
      {{peer(Chroma::I444, true, true), peer(Chroma::I444, true, true)}, true, false, true},
      {{peer(Chroma::I444, true, true), peer(Chroma::I420, true, true)}, false, false, false},
      {{peer(Chroma::I444, true, false), peer(Chroma::I444, true, true)}, true, false, false},
      {{peer(Chroma::I444, false, true)}, false, false, true},
  };
  for (const auto& c : cases) {
    int32_t id = 100;
    for (const auto& p : c.peers) Encoder::update(EncodingUpdate::update(++id, p));
    EXPECT_EQ(peer_decodings_snapshot(vp9), c.vp9) << c.peers.size();
    EXPECT_EQ(peer_decodings_snapshot(vp8), c.vp8);
    EXPECT_EQ(peer_decodings_snapshot(av1), c.av1);
    for (int32_t i = 101; i <= id; ++i) Encoder::update(EncodingUpdate::remove(i));
  }
  set_current_encode_format(CodecFormat::VP9);
}

}  // namespace
}  // namespace kestrel::common::codec
