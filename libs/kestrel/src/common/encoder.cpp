#include <variant>

#include "kestrel/common/aom.h"
#include "kestrel/common/codec.h"
#include "kestrel/common/vpxcodec.h"

namespace kestrel::common::codec {

wyq_common::Result<std::unique_ptr<Encoder>> create_encoder(const EncoderConfig& config, bool i444) {
  if (const auto* vpx = std::get_if<VpxEncoderConfig>(&config)) {
    auto encoder = vpxcodec::VpxEncoder::create(*vpx, i444);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return std::unique_ptr<Encoder>(std::move(*encoder));
  }
  auto encoder = aom::AomEncoder::create(config, i444);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return std::unique_ptr<Encoder>(std::move(*encoder));
}

}  // namespace kestrel::common::codec
