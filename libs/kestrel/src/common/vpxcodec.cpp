#include "kestrel/common/vpxcodec.h"

namespace kestrel::common::vpxcodec {

struct VpxEncoder::Impl {};
struct VpxDecoder::Impl {};

VpxEncoder::VpxEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VpxEncoder::~VpxEncoder() = default;
wyq_common::Result<std::unique_ptr<VpxEncoder>> VpxEncoder::create(const codec::VpxEncoderConfig&, bool) {
  return wyq_common::make_error("VP8/VP9 encoder not built");
}
wyq_common::Result<message::VideoFrame> VpxEncoder::encode_to_message(std::span<const uint8_t>, int64_t) {
  return wyq_common::make_error("VP8/VP9 encoder not built");
}
codec::EncodeInputFormat VpxEncoder::input_format() const { return {}; }
wyq_common::Result<void> VpxEncoder::set_quality(float) { return {}; }
uint32_t VpxEncoder::bitrate() const { return 0; }
VpxEncoder::Settings VpxEncoder::settings() const { return {}; }

VpxDecoder::VpxDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VpxDecoder::~VpxDecoder() = default;
wyq_common::Result<std::unique_ptr<VpxDecoder>> VpxDecoder::create(codec::VpxCodec) {
  return wyq_common::make_error("VP8/VP9 decoder not built");
}
wyq_common::Result<bool> VpxDecoder::decode_and_convert(const std::vector<message::EncodedVideoFrame>&, RgbImage&,
                                                        message::Chroma&) {
  return wyq_common::make_error("VP8/VP9 decoder not built");
}

std::optional<DecodedPlanes> VpxDecoder::last_planes() const { return std::nullopt; }

}  // namespace kestrel::common::vpxcodec
