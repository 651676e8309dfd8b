/*
 * Creates a decoder for one codec format and computes the row stride of an RGB image. Creation
 * never returns an error: a backend that fails to build is logged, and only a successful one is
 * moved into its slot and sets `valid`, so callers have to check that flag before using the
 * result.
 */
#include "kestrel/codec/decoder.h"

#include "kestrel/codec/aom.h"
#include "kestrel/codec/vpxcodec.h"
#include "wyq_common/log.h"

namespace kestrel::common {

size_t RgbImage::stride() const {
  const size_t row = bytes_per_pixel() * width;
  // An align of 0 is taken as 1, which gives packed rows and avoids a division by zero. Otherwise
  // the row rounds up to a multiple: 100 pixels of 4 bytes at align 64 give (400 + 63) / 64 * 64 =
  // 448.
  const size_t a = align == 0 ? 1 : align;
  return (row + a - 1) / a * a;
}

}  // namespace kestrel::common

namespace kestrel::common::codec {

namespace {
constexpr std::string_view kLogTarget = "kestrel::common::codec";
}

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

Decoder Decoder::create(CodecFormat format, std::optional<std::string> adapter) {
  WLOG_INFO(" try create new decoder, format: {}, _luid: {}", codec_format_name(format),
            adapter ? "Some(\"" + *adapter + "\")" : std::string("None"));
  Decoder d;
  d.format = format;
  switch (format) {
    case CodecFormat::VP8:
    case CodecFormat::VP9: {
      const bool vp8 = format == CodecFormat::VP8;
      auto made = vpxcodec::VpxDecoder::create(vp8 ? VpxCodec::VP8 : VpxCodec::VP9);
      if (!made) {
        WLOG_ERROR("create {} decoder failed: {}", vp8 ? "VP8" : "VP9", made.error().what());
      } else {
        (vp8 ? d.vp8 : d.vp9) = std::move(*made);
        d.valid = true;
      }
      break;
    }
    case CodecFormat::AV1: {
      auto made = aom::AomDecoder::create();
      if (!made) {
        WLOG_ERROR("create AV1 decoder failed: {}", made.error().what());
      } else {
        d.av1 = std::move(*made);
        d.valid = true;
      }
      break;
    }
    case CodecFormat::Unknown:
      WLOG_ERROR("unknown codec format, cannot create decoder");
      break;
    // No backend is built for these two, so they end in the general failure log below.
    case CodecFormat::H264:
    case CodecFormat::H265:
      break;
  }
  if (d.valid)
    WLOG_INFO("create {} decoder success", codec_format_name(format));
  else
    WLOG_ERROR("failed to create {} decoder", codec_format_name(format));
  return d;
}

}  // namespace kestrel::common::codec
