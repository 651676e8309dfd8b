#include "client/media/video_handler.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/convert.h"
#include "kestrel/codec/encode_input.h"
#include "wyq_common/log.h"

namespace {

namespace codec = kestrel::common::codec;
using kestrel::common::RgbFormat;

// A few frames of one codec, from a picture whose colour moves with the frame number.
std::vector<message::VideoFrame> encode_frames(const codec::EncoderConfig& config, bool i444, int count) {
  auto encoder = codec::create_encoder(config, i444);
  EXPECT_TRUE(encoder) << encoder.error().what();
  if (!encoder) return {};
  const auto format = (*encoder)->input_format();
  const auto layout = codec::input_layout(format);
  EXPECT_TRUE(layout);
  std::vector<message::VideoFrame> frames;
  std::vector<uint8_t> yuv(layout->end);
  for (int i = 0; i < count; ++i) {
    for (size_t p = 0; p < layout->plane_count; ++p) {
      const auto& plane = layout->planes[p];
      for (size_t row = 0; row < plane.rows; ++row)
        for (size_t x = 0; x < plane.row_bytes; ++x)
          yuv[plane.offset + row * plane.stride + x] =
              static_cast<uint8_t>(p == 0 ? (x * 3 + row * 5 + i * 7) & 0xff : 128 + p * 20);
    }
    auto frame = (*encoder)->encode_to_message(yuv, i * 33);
    EXPECT_TRUE(frame) << frame.error().what();
    if (frame) frames.push_back(std::move(*frame));
  }
  return frames;
}

TEST(VideoHandler, DecodesSwitchesCodecOnceAndKeepsTheBuffer) {
  const auto vp9 = encode_frames(codec::VpxEncoderConfig{1366, 768, 1.0f, codec::VpxCodec::VP9, {}}, false, 2);
  const auto av1 = encode_frames(codec::AomEncoderConfig{1366, 768, 1.0f, {}}, false, 2);
  ASSERT_EQ(vp9.size(), 2u);
  ASSERT_EQ(av1.size(), 2u);

  client::VideoHandler handler(codec::CodecFormat::VP9, 0);
  handler.rgb().format = RgbFormat::ABGR;
  handler.rgb().align = 64;
  message::Chroma chroma = message::Chroma::I444;
  auto r = handler.handle_frame(vp9[0], chroma);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(*r);
  EXPECT_EQ(chroma, message::Chroma::I420);
  EXPECT_EQ(handler.rgb().width, 1366u);
  EXPECT_EQ(handler.rgb().stride(), 5504u);
  EXPECT_EQ(handler.rgb().raw.size(), 4227072u);

  wyq_common::log::Capture capture;
  for (const auto& f : av1) {
    auto a = handler.handle_frame(f, chroma);
    ASSERT_TRUE(a) << a.error().what();
    EXPECT_TRUE(*a);
  }
  EXPECT_EQ(capture.count("reset video handler for display #0, format: Some(AV1)"), 1u);
  EXPECT_EQ(capture.count_containing("reset video handler"), 1u);
  EXPECT_EQ(handler.decoder().format, codec::CodecFormat::AV1);
  EXPECT_EQ(handler.fail_counter(), 0u);

  // Raw pictures of the same size use 3 bytes a pixel; the buffer never shrinks.
  handler.rgb().format = RgbFormat::Raw;
  handler.rgb().align = 1;
  handler.reset(codec::CodecFormat::VP9);
  ASSERT_TRUE(handler.handle_frame(vp9[0], chroma));
  EXPECT_EQ(handler.rgb().stride(), 4098u);
  EXPECT_EQ(handler.rgb().raw.size(), 4227072u);
}

TEST(VideoHandler, FailuresAreCountedWithTheFirstFrameWeighingMore) {
  client::VideoHandler handler(codec::CodecFormat::VP9, 2);
  message::VideoFrame broken;
  message::EncodedVideoFrame garbage;
  garbage.data = {0x12, 0x34, 0x56, 0x78, 0x9a};
  broken.mut_vp9s().frames.push_back(garbage);
  message::Chroma chroma = message::Chroma::I420;
  wyq_common::log::Capture capture;
  EXPECT_FALSE(handler.handle_frame(broken, chroma).value_or(false));
  EXPECT_EQ(capture.count("decode first frame failed"), 1u);
  EXPECT_EQ(handler.fail_counter(), 3u);
  EXPECT_FALSE(handler.handle_frame(broken, chroma).value_or(false));
  EXPECT_EQ(handler.fail_counter(), 4u);
  EXPECT_EQ(capture.count("Failed to handle video frame, fail counter: 4"), 1u);

  // No member: no picture, and a failure like any other.
  EXPECT_EQ(handler.handle_frame(message::VideoFrame{}, chroma), false);
}

TEST(VideoHandler, FramesWithoutDecoderFailClearly) {
  client::VideoHandler handler(codec::CodecFormat::VP9, 0);
  message::Chroma chroma = message::Chroma::I420;
  wyq_common::log::Capture capture;
  message::VideoFrame h264;
  h264.mut_h264s().frames.emplace_back();
  auto r = handler.handle_frame(h264, chroma);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "unsupported video frame type!");
  EXPECT_EQ(capture.count("failed to create H264 decoder"), 1u);
  EXPECT_EQ(handler.decoder().format, codec::CodecFormat::H264);
  EXPECT_FALSE(handler.decoder().valid);
}

TEST(VideoHandler, FourFourFourStreamReportsItsChroma) {
  const auto vp9 = encode_frames(codec::VpxEncoderConfig{96, 64, 1.0f, codec::VpxCodec::VP9, {}}, true, 1);
  ASSERT_EQ(vp9.size(), 1u);
  client::VideoHandler handler(codec::CodecFormat::VP9, 0);
  handler.rgb().format = RgbFormat::ABGR;
  message::Chroma chroma = message::Chroma::I420;
  auto r = handler.handle_frame(vp9[0], chroma);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(*r);
  EXPECT_EQ(chroma, message::Chroma::I444);
  // 4:4:4 into 3-byte pixels is refused rather than leaving a stale picture.
  handler.rgb().format = RgbFormat::Raw;
  handler.reset();
  EXPECT_FALSE(handler.handle_frame(vp9[0], chroma));
}

}  // namespace
