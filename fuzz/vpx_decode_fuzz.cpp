// Frames of a peer's VP8/VP9 stream are decoded and converted on the viewing side.
// Input: one control byte (bit 0: VP9, bits 1-2: target format, bits 3-5: row
// alignment), then frames, each a big-endian 16-bit length and its bytes; each
// frame is one decode call, so the decoder's state carries from frame to frame.
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/vpxcodec.h"

namespace {

using kestrel::common::RgbFormat;
using kestrel::common::RgbImage;
using kestrel::common::codec::VpxCodec;

// Pictures inside the cap but above this are legitimate, only slow and large to
// decode; the run skips them to stay within its memory budget. Pictures above the
// cap are still fed: the decoder must refuse them itself.
bool too_big_for_this_run(VpxCodec codec, std::span<const uint8_t> frame) {
  vpx_codec_stream_info_t si{};
  si.sz = sizeof si;
  vpx_codec_iface_t* iface = codec == VpxCodec::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  if (vpx_codec_peek_stream_info(iface, frame.data(), static_cast<unsigned>(frame.size()), &si) != VPX_CODEC_OK)
    return false;
  return si.is_kf && kestrel::common::decoded_size_allowed(si.w, si.h) && uint64_t{si.w} * si.h > 1024 * 1024;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrel::common::codec::set_machine_load_probe(
      [] { return kestrel::common::codec::MachineLoad{2, uint64_t{8} << 30, 0}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const VpxCodec codec = (control & 1) ? VpxCodec::VP9 : VpxCodec::VP8;
  auto decoder = kestrel::common::vpxcodec::VpxDecoder::create(codec);
  if (!decoder) return 0;
  RgbImage rgb;
  rgb.format = static_cast<RgbFormat>(((control >> 1) & 3) % 3);
  rgb.align = size_t{1} << ((control >> 3) & 7);
  message::Chroma chroma{};
  std::vector<message::EncodedVideoFrame> frames(1);
  size_t pos = 1;
  while (pos + 2 <= size) {
    const size_t len = std::min<size_t>(size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
    const std::span<const uint8_t> frame(data + pos + 2, len);
    pos += 2 + len;
    if (too_big_for_this_run(codec, frame)) return 0;
    frames[0].data = base::wire::Bytes(frame);
    auto got = (*decoder)->decode_and_convert(frames, rgb, chroma);
    if (got && *got) {
      // A picture came out: it is inside the cap and the buffer holds it.
      if (!kestrel::common::decoded_size_allowed(rgb.width, rgb.height)) __builtin_trap();
      if (rgb.raw.size() < rgb.stride() * rgb.height) __builtin_trap();
      auto planes = (*decoder)->last_planes();
      if (!planes || planes->planes[0].width != rgb.width) __builtin_trap();
    }
  }
  return 0;
}
