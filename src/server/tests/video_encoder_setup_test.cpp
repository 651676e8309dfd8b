#include <variant>

#include <gtest/gtest.h>

#include "kestrel/codec/codec.h"
#include "scoped_env.h"
#include "server/connection/connection_hooks.h"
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
  // The server's record, where the encoders made ahead wait.
  const server::video_service::VideoServicesPtr video = server::video_service::make_video_services();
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
    auto setup = setup_encoder_and_recorder(*video, 320, 240, false, false, 1.0f, false, 0);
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
  auto plain = setup_encoder_and_recorder(*video, 320, 240, false, false, 1.0f, false, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(interval(plain->config), std::nullopt);

  auto peer_records = setup_encoder_and_recorder(*video, 320, 240, true, false, 1.0f, false, 0);
  ASSERT_TRUE(peer_records);
  EXPECT_EQ(interval(peer_records->config), 240u);
  EXPECT_FALSE(peer_records->recorder);  // only the auto-record option records here

  wyq_common::config::LocalConfig::set_option("video-save-directory", (home() / "rec").string());
  auto auto_record = setup_encoder_and_recorder(*video, 320, 240, false, true, 1.0f, true, 1);
  ASSERT_TRUE(auto_record);
  EXPECT_EQ(interval(auto_record->config), 240u);
  ASSERT_TRUE(auto_record->recorder);
  EXPECT_TRUE(auto_record->recorder->with([](const auto& recorder) { return recorder != nullptr; }));
}

// The encoder made while the login answer is built serves the first run only when
// that run asks for the very same settings; it is used once and never lingers.
TEST_F(EncoderSetup, AnEncoderMadeAheadServesOnlyTheRunAskingForItsSettings) {
  using server::video_service::prepare_encoder;
  const float quality = video->qos.read("").ratio;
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
    prepare_encoder(*video, 320, 240);
    wyq_common::log::Capture capture;
    auto setup = setup_encoder_and_recorder(*video, c.width, c.height, false, false, c.quality, false, 0);
    ASSERT_TRUE(setup) << setup.error().what();
    ASSERT_TRUE(setup->encoder);
    EXPECT_EQ(setup->encoder->input_format().width, c.width);
    EXPECT_EQ(capture.count("Taking the encoder made ahead"), c.taken ? 1u : 0u);
    // Taken or not, the slot is empty now: the next run makes its own.
    auto next = setup_encoder_and_recorder(*video, 320, 240, false, false, quality, false, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(capture.count("Taking the encoder made ahead"), c.taken ? 1u : 0u);
  }
}

// A run's encoder kept for the next run of its settings, which gets a key frame
// first; a recording one, or one the next run's settings don't match, is not.
TEST_F(EncoderSetup, AParkedEncoderServesTheNextRunOfItsSettingsOnly) {
  namespace vs = server::video_service;
  const float quality = video->qos.read("").ratio;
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
    auto run = setup_encoder_and_recorder(*video, 320, 240, c.recording, false, quality, false, 0);
    ASSERT_TRUE(run) << run.error().what();
    std::vector<uint8_t> picture(codec::input_layout(run->encoder->input_format())->end, 128);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run->encoder->encode_to_message(picture, i * 33));
    // A quality change of the run's own is undone before the next takes it.
    ASSERT_TRUE(run->encoder->set_quality(quality / 4));
    const uint32_t made_rate =
        vs::setup_encoder_and_recorder(*video, 320, 240, false, false, quality, false, 0)->encoder->bitrate();
    vs::park_encoder(video, std::move(*run));
    wyq_common::log::Capture capture;
    auto next = setup_encoder_and_recorder(*video, 320, 240, false, false, c.next_quality, false, 0);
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
  const float quality = video->qos.read("").ratio;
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
    vs::prepare_encoder_ahead_of_login(*video);
    if (c.login_asks) vs::prepare_encoder(*video, 320, 240);
    if (c.drop) vs::drop_unasked_encoder(*video);
    wyq_common::log::Capture capture;
    auto setup = setup_encoder_and_recorder(*video, 320, 240, false, false, quality, false, 0);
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

// Two servers in one process: a connection of the other one (whose ids are its
// own) releases no loop of this one, a screenshot it asks for is not this one's,
// and the encoder its login made ahead serves only its runs; the copies of a
// connection's hooks share this server's record.
TEST_F(EncoderSetup, TwoServersKeepFetchNoticesAndEncodersMadeAheadOfTheirOwn) {
  namespace vs = server::video_service;
  server::ConnectionHooks hooks;
  hooks.video = video;
  const server::ConnectionHooks copy = hooks;
  const auto other = vs::make_video_services();
  vs::new_video_service(video, false, 0)->join();
  vs::new_video_service(other, false, 0)->join();

  vs::set_last_frame_recipients(*video, 0, {5});
  vs::post_fetch_notice_for_conn(*other, 5, std::nullopt);
  EXPECT_TRUE(vs::take_fetch_notices(*video, 0).empty()) << "the other server's connection 5 took no frame here";
  vs::post_fetch_notice_for_conn(*copy.video, 5, std::nullopt);
  const auto notices = vs::take_fetch_notices(*hooks.video, 0);
  ASSERT_EQ(notices.size(), 1u) << "a copy of the hooks posts to the same record";
  EXPECT_EQ(notices[0].conn_id, 5);

  server::QueueReceiver rx;
  vs::file_screenshot_request(*other, vs::SourceKind::Monitor, 0, "theirs", rx.sender());
  EXPECT_FALSE(vs::take_screenshot_request(*video, vs::SourceKind::Monitor, 0)) << "no screenshot asked of this one";

  const float quality = video->qos.read("").ratio;
  wyq_common::log::Capture capture;
  vs::prepare_encoder(*other, 320, 240);
  ASSERT_TRUE(setup_encoder_and_recorder(*video, 320, 240, false, false, quality, false, 0));
  EXPECT_EQ(capture.count("Taking the encoder made ahead"), 0u) << "this server's run makes its own";
  ASSERT_TRUE(setup_encoder_and_recorder(*other, 320, 240, false, false, quality, false, 0));
  EXPECT_EQ(capture.count("Taking the encoder made ahead"), 1u) << "the other's run takes the one its login made";
  vs::prepare_encoder(*copy.video, 320, 240);
  ASSERT_TRUE(setup_encoder_and_recorder(*hooks.video, 320, 240, false, false, quality, false, 0));
  EXPECT_EQ(capture.count("Taking the encoder made ahead"), 2u) << "one made through a copy of the hooks";
}

}  // namespace
