/*
 * Chooses the encoder by the alternative the config variant holds: a VPX config goes to the libvpx
 * encoder, anything else to the AOM one, which receives the whole variant. Creation errors pass
 * through to the caller.
 */
#include <variant>

#include "kestrel/codec/aom.h"
#include "kestrel/codec/codec.h"
#include "kestrel/codec/vpxcodec.h"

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
