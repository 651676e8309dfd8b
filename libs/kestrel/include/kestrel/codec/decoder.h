#pragma once

// The viewing side's decoding: one codec-library decoder for the stream's
// current codec, and the packed RGB picture every decoded frame is converted to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrel/codec/codec.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common {

// Pictures above this are refused before the codec library allocates for them.
inline constexpr uint32_t kMaxDecodedSide = 8192;
inline constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 26;
// Whether a decoded picture of this size may be allocated.
constexpr bool decoded_size_allowed(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxDecodedSide && height <= kMaxDecodedSide &&
         width * height <= kMaxDecodedPixels;
}

// libyuv naming: Raw is R, G, B bytes; ABGR and ARGB are 4 bytes per pixel.
enum class RgbFormat : uint8_t { Raw = 0, ABGR = 1, ARGB = 2 };

// The conversion target, reused for every frame; its buffer only grows.
struct RgbImage {
  std::vector<uint8_t> raw;
  uint32_t width = 0;
  uint32_t height = 0;
  RgbFormat format = RgbFormat::ABGR;
  size_t align = 1;  // row alignment in bytes, a power of two

  size_t bytes_per_pixel() const { return format == RgbFormat::Raw ? 3 : 4; }
  size_t stride() const;
};

// The planes of the last decoded picture, borrowed from the codec library until
// the next decode; tests compare them with an independent decoder.
struct PlaneView {
  std::span<const uint8_t> data;  // `rows` rows of `stride` bytes (the last may be shorter)
  size_t stride = 0;
  size_t width = 0;  // visible bytes per row
  size_t rows = 0;
};
struct DecodedPlanes {
  std::array<PlaneView, 3> planes{};  // Y, U, V
  bool i444 = false;
};

}  // namespace kestrel::common

namespace kestrel::common::vpxcodec {
class VpxDecoder;
}
namespace kestrel::common::aom {
class AomDecoder;
}

namespace kestrel::common::codec {

class Decoder {
 public:
  // Never fails: without a context for `format`, `valid` is false.
  static Decoder create(CodecFormat format, std::optional<std::string> adapter = std::nullopt);
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  CodecFormat format = CodecFormat::Unknown;
  bool valid = false;
  std::unique_ptr<vpxcodec::VpxDecoder> vp8;
  std::unique_ptr<vpxcodec::VpxDecoder> vp9;
  std::unique_ptr<aom::AomDecoder> av1;
};

}  // namespace kestrel::common::codec
