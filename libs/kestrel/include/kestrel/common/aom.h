#pragma once

// AV1 on libaom: the real-time screen encoder and the decoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrel/common/codec.h"
#include "kestrel/common/decoder.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::aom {

class AomEncoder final : public codec::Encoder {
 public:
  // A VPX configuration fails with "encoder type mismatch".
  static wyq_common::Result<std::unique_ptr<AomEncoder>> create(const codec::EncoderConfig& config, bool i444);
  ~AomEncoder() override;

  wyq_common::Result<message::VideoFrame> encode_to_message(std::span<const uint8_t> frame, int64_t ms) override;
  codec::EncodeInputFormat input_format() const override;
  wyq_common::Result<void> set_quality(float quality) override;
  uint32_t bitrate() const override;

  struct Settings {
    uint32_t min_quantizer = 0, max_quantizer = 0, target_bitrate = 0, profile = 0, threads = 0;
  };
  Settings settings() const;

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
