#include <variant>

#include <gtest/gtest.h>

#include "kestrel/codec/codec.h"
#include "scoped_env.h"
#include "server/video/video_loop.h"
#include "server/video/video_service.h"
#include "temp_home.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "xvfb.h"

namespace {

namespace codec = kestrel::common::codec;
using server::video_service::setup_encoder_and_recorder;

class EncoderSetup : public test::TempHome {
 protected:
  void TearDown() override {
    codec::set_current_encode_format(codec::CodecFormat::VP9);
    test::TempHome::TearDown();
  }
};

TEST_F(EncoderSetup, StoredFormatPicksTheEncoderAndFallsBackToVp9) {
  struct Case {
    codec::CodecFormat stored;
    codec::CodecFormat built;
    bool aom;
  } cases[] = {
      {codec::CodecFormat::VP8, codec::CodecFormat::VP8, false},
      {codec::CodecFormat::VP9, codec::CodecFormat::VP9, false},
      {codec::CodecFormat::AV1, codec::CodecFormat::AV1, true},
      {codec::CodecFormat::H265, codec::CodecFormat::VP9, false},
      {codec::CodecFormat::Unknown, codec::CodecFormat::VP9, false},
  };
  for (const auto& c : cases) {
    codec::set_current_encode_format(c.stored);
    wyq_common::log::Capture capture;
    auto setup = setup_encoder_and_recorder(320, 240, false, false, 1.0f, false, 0);
    ASSERT_TRUE(setup) << setup.error().what();
    EXPECT_EQ(setup->format, c.built);
    EXPECT_EQ(std::holds_alternative<codec::AomEncoderConfig>(setup->config), c.aom);
    ASSERT_TRUE(setup->encoder);
    EXPECT_FALSE(setup->recorder);
    EXPECT_FALSE(setup->i444);
    EXPECT_EQ(capture.count_containing("new encoder: "), 1u);
    if (c.stored == codec::CodecFormat::H265) {
      EXPECT_EQ(capture.count("codec fallback: H265 -> VP9"), 1u);
    }
  }
}

TEST_F(EncoderSetup, RecordingAsksForKeyFramesAndAutoRecordMakesTheRecorder) {
  auto interval = [](const codec::EncoderConfig& c) {
    return std::get<codec::VpxEncoderConfig>(c).keyframe_interval;
  };
  auto plain = setup_encoder_and_recorder(320, 240, false, false, 1.0f, false, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(interval(plain->config), std::nullopt);

  auto peer_records = setup_encoder_and_recorder(320, 240, true, false, 1.0f, false, 0);
  ASSERT_TRUE(peer_records);
  EXPECT_EQ(interval(peer_records->config), 240u);
  EXPECT_FALSE(peer_records->recorder);  // only the auto-record option records here

  wyq_common::config::LocalConfig::set_option("video-save-directory", (home() / "rec").string());
  auto auto_record = setup_encoder_and_recorder(320, 240, false, true, 1.0f, true, 1);
  ASSERT_TRUE(auto_record);
  EXPECT_EQ(interval(auto_record->config), 240u);
  ASSERT_TRUE(auto_record->recorder);
  EXPECT_TRUE(auto_record->recorder->with([](const auto& recorder) { return recorder != nullptr; }));
}

// The encoder made while the login answer is built serves the first run only when
// that run asks for the very same settings; it is used once and never lingers.
TEST_F(EncoderSetup, AnEncoderMadeAheadServesOnlyTheRunAskingForItsSettings) {
  using server::video_service::prepare_encoder;
  const float quality = server::video_service::default_qos_link().read("").ratio;
  struct Case {
    const char* what;
    uint32_t width, height;
    float quality;
    bool taken;
  } cases[] = {
      {"same settings", 320, 240, quality, true},
      {"another size", 640, 480, quality, false},
      {"another quality", 320, 240, quality / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare_encoder(320, 240);
    wyq_common::log::Capture capture;
    auto setup = setup_encoder_and_recorder(c.width, c.height, false, false, c.quality, false, 0);
    ASSERT_TRUE(setup) << setup.error().what();
    ASSERT_TRUE(setup->encoder);
    EXPECT_EQ(setup->encoder->input_format().width, c.width);
    EXPECT_EQ(capture.count("Taking the encoder made ahead"), c.taken ? 1u : 0u);
    // Taken or not, the slot is empty now: the next run makes its own.
    auto next = setup_encoder_and_recorder(320, 240, false, false, quality, false, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(capture.count("Taking the encoder made ahead"), c.taken ? 1u : 0u);
  }
}

// A run's encoder kept for the next run of its settings, which gets a key frame
// first; a recording one, or one the next run's settings don't match, is not.
TEST_F(EncoderSetup, AParkedEncoderServesTheNextRunOfItsSettingsOnly) {
  namespace vs = server::video_service;
  const float quality = vs::default_qos_link().read("").ratio;
  struct Case {
    const char* what;
    bool recording;
    float next_quality;
    bool taken;
  } cases[] = {
      {"the same settings", false, quality, true},
      {"another quality", false, quality / 2, false},
      {"a recording run's", true, quality, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = setup_encoder_and_recorder(320, 240, c.recording, false, quality, false, 0);
    ASSERT_TRUE(run) << run.error().what();
    std::vector<uint8_t> picture(codec::input_layout(run->encoder->input_format())->end, 128);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run->encoder->encode_to_message(picture, i * 33));
    // A quality change of the run's own is undone before the next takes it.
    ASSERT_TRUE(run->encoder->set_quality(quality / 4));
    const uint32_t made_rate =
        vs::setup_encoder_and_recorder(320, 240, false, false, quality, false, 0)->encoder->bitrate();
    vs::park_encoder(std::move(*run));
    wyq_common::log::Capture capture;
    auto next = setup_encoder_and_recorder(320, 240, false, false, c.next_quality, false, 0);
    ASSERT_TRUE(next) << next.error().what();
    EXPECT_EQ(capture.count("Taking the encoder made ahead"), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(next->encoder->bitrate(), made_rate);
    }
    auto frame = next->encoder->encode_to_message(picture, 0);
    ASSERT_TRUE(frame) << frame.error().what();
    ASSERT_FALSE(frame->vp9s().frames.empty());
    EXPECT_TRUE(frame->vp9s().frames[0].key);
    EXPECT_EQ(frame->vp9s().frames[0].pts, 0);
  }
}

// The encoder made before any login, for the primary monitor: a login that asks
// for its settings takes it (also after asking for it itself), and an unasked one
// is dropped when its reason ends, so an idle server holds no encoder.
TEST_F(EncoderSetup, AnEncoderMadeBeforeAnyLoginIsDroppedUnlessALoginAsksForIt) {
  namespace vs = server::video_service;
  test_support::Xvfb xvfb({"320x240x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "needs /usr/bin/Xvfb";
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  const float quality = vs::default_qos_link().read("").ratio;
  struct Case {
    const char* what;
    bool login_asks;  // a login answer asks for the same encoder before the drop
    bool drop;
    bool taken;
  } cases[] = {
      {"taken by the first run", false, false, true},
      {"dropped unasked", false, true, false},
      {"asked for by a login, kept by the drop", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vs::prepare_encoder_ahead_of_login();
    if (c.login_asks) vs::prepare_encoder(320, 240);
    if (c.drop) vs::drop_unasked_encoder();
    wyq_common::log::Capture capture;
    auto setup = setup_encoder_and_recorder(320, 240, false, false, quality, false, 0);
    ASSERT_TRUE(setup) << setup.error().what();
    EXPECT_EQ(capture.count("Taking the encoder made ahead"), c.taken ? 1u : 0u);
    // The run's first picture is a key frame, warmed up or not.
    std::vector<uint8_t> picture(codec::input_layout(setup->encoder->input_format())->end, 128);
    auto frame = setup->encoder->encode_to_message(picture, 0);
    ASSERT_TRUE(frame) << frame.error().what();
    ASSERT_FALSE(frame->vp9s().frames.empty());
    EXPECT_TRUE(frame->vp9s().frames[0].key);
    EXPECT_EQ(frame->vp9s().frames[0].pts, 0);
  }
}

}  // namespace
