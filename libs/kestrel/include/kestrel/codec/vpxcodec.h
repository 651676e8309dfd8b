#pragma once

// VP8 and VP9 on libvpx: the real-time screen encoder and the decoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/decoder.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::vpxcodec {

class VpxEncoder final : public codec::Encoder {
 public:
  static wyq_common::Result<std::unique_ptr<VpxEncoder>> create(const codec::VpxEncoderConfig& config, bool i444);
  ~VpxEncoder() override;

  wyq_common::Result<message::VideoFrame> encode_to_message(std::span<const uint8_t> frame, int64_t ms) override;
  wyq_common::Result<message::VideoFrame> encode_heal(std::span<const uint8_t> frame, int64_t ms,
                                                      const codec::HealRegion& region) override;
  bool heals() const override { return true; }
  // libvpx's active map over the changed cells.
  void set_changed_region(const codec::HealRegion* changed) override;
  codec::EncodeInputFormat input_format() const override;
  wyq_common::Result<void> set_quality(float quality) override;
  uint32_t bitrate() const override;
  void warm_up() override;
  bool restart_stream() override;

  // The active configuration's figures, for tests.
  struct Settings {
    uint32_t min_quantizer = 0, max_quantizer = 0, target_bitrate = 0, profile = 0, threads = 0;
  };
  Settings settings() const;

  struct Impl;

 private:
  explicit VpxEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class VpxDecoder {
 public:
  static wyq_common::Result<std::unique_ptr<VpxDecoder>> create(codec::VpxCodec codec);
  ~VpxDecoder();
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  // Decodes the frames in order and converts the last picture into `rgb`; false
  // when no picture came out. `chroma` tells whether it was 4:4:4.
  wyq_common::Result<bool> decode_and_convert(const std::vector<message::EncodedVideoFrame>& frames, RgbImage& rgb,
                                              message::Chroma& chroma);
  // The planes of the last picture decoded; none before the first.
  std::optional<DecodedPlanes> last_planes() const;

  struct Impl;

 private:
  explicit VpxDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::common::vpxcodec
