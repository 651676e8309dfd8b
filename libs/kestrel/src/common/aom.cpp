#include "kestrel/common/aom.h"

namespace kestrel::common::aom {

struct AomEncoder::Impl {};
struct AomDecoder::Impl {};

AomEncoder::AomEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AomEncoder::~AomEncoder() = default;
wyq_common::Result<std::unique_ptr<AomEncoder>> AomEncoder::create(const codec::EncoderConfig&, bool) {
  return wyq_common::make_error("AV1 encoder not built");
}
wyq_common::Result<message::VideoFrame> AomEncoder::encode_to_message(std::span<const uint8_t>, int64_t) {
  return wyq_common::make_error("AV1 encoder not built");
}
codec::EncodeInputFormat AomEncoder::input_format() const { return {}; }
wyq_common::Result<void> AomEncoder::set_quality(float) { return {}; }
uint32_t AomEncoder::bitrate() const { return 0; }
AomEncoder::Settings AomEncoder::settings() const { return {}; }

AomDecoder::AomDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AomDecoder::~AomDecoder() = default;
wyq_common::Result<std::unique_ptr<AomDecoder>> AomDecoder::create() {
  return wyq_common::make_error("AV1 decoder not built");
}
wyq_common::Result<bool> AomDecoder::decode_and_convert(const std::vector<message::EncodedVideoFrame>&, RgbImage&,
                                                        message::Chroma&) {
  return wyq_common::make_error("AV1 decoder not built");
}

std::optional<DecodedPlanes> AomDecoder::last_planes() const { return std::nullopt; }

}  // namespace kestrel::common::aom

namespace kestrel::common::codec {
bool run_av1_test() { return false; }
}  // namespace kestrel::common::codec
