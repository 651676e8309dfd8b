#pragma once

// AV1 on libaom: the real-time screen encoder and the decoder.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/decoder.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::aom {

// One encoder control and its value, in the order they are applied.
struct AomControl {
  int id = 0;
  int value = 0;
  bool operator==(const AomControl&) const = default;
};
inline constexpr size_t kAomControlCount = 41;
// The real-time screen-content controls for a picture size and thread count.
std::array<AomControl, kAomControlCount> encoder_controls(uint32_t width, uint32_t height, uint32_t threads);

// The largest picture a sequence header inside `temporal_unit` announces (none
// when it carries no sequence header); an error for a sequence header that does
// not parse. Lets the decoder refuse a huge stream before libaom sizes anything.
struct PictureSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PictureSize&) const = default;
};
wyq_common::Result<std::optional<PictureSize>> announced_picture_size(std::span<const uint8_t> temporal_unit);

// The speed test on given figures: "Y" when the key frame took under 90 ms and
// the other frames under 30 ms on average.
struct Av1SpeedTimes {
  double key_ms = 0;
  double non_key_ms = 0;
};
std::string av1_test_verdict(const Av1SpeedTimes& times);
// The clock the speed test times its encodes with; none is the steady clock.
using Av1TestClock = std::function<std::chrono::steady_clock::time_point()>;
// Ten encodes of a moving 1080p square; none when the encoder failed.
std::optional<Av1SpeedTimes> measure_av1_speed(const Av1TestClock& now = {});
// The speed test with its measurement replaced; what it stores and the process-wide
// test state follow `run_av1_test`.
bool run_av1_test_with(const std::function<std::optional<Av1SpeedTimes>()>& measure);

class AomEncoder final : public codec::Encoder {
 public:
  // A VPX configuration fails with "encoder type mismatch".
  static wyq_common::Result<std::unique_ptr<AomEncoder>> create(const codec::EncoderConfig& config, bool i444);
  ~AomEncoder() override;

  wyq_common::Result<message::VideoFrame> encode_to_message(std::span<const uint8_t> frame, int64_t ms) override;
  // From a context of its own on the decoder's references: the picture the decoder
  // shows with the region's cells from `frame`, as a frame over the slots that hold
  // that picture; the stream's slots then take the healed picture.
  wyq_common::Result<message::VideoFrame> encode_heal(std::span<const uint8_t> frame, int64_t ms,
                                                      const codec::HealRegion& region) override;
  bool heals() const override { return true; }
  codec::EncodeInputFormat input_format() const override;
  wyq_common::Result<void> set_quality(float quality) override;
  uint32_t bitrate() const override;

  struct Settings {
    uint32_t min_quantizer = 0, max_quantizer = 0, target_bitrate = 0, profile = 0, threads = 0;
    uint32_t width = 0, height = 0;
  };
  Settings settings() const;
  // The picture the decoder shows now, as this encoder holds it (borrowed until
  // the next encode); none before the first frame.
  std::optional<DecodedPlanes> shown_picture() const;

  struct Impl;

 private:
  explicit AomEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AomDecoder {
 public:
  static wyq_common::Result<std::unique_ptr<AomDecoder>> create();
  ~AomDecoder();
  AomDecoder(const AomDecoder&) = delete;
  AomDecoder& operator=(const AomDecoder&) = delete;

  wyq_common::Result<bool> decode_and_convert(const std::vector<message::EncodedVideoFrame>& frames, RgbImage& rgb,
                                              message::Chroma& chroma);
  // The planes of the last picture decoded; none before the first.
  std::optional<DecodedPlanes> last_planes() const;

  struct Impl;

 private:
  explicit AomDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::common::aom
