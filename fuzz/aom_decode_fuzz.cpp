// AV1 temporal units from a peer go through the viewer's decoder. The input is a
// list of units, each after a two-byte little-endian length (the last one takes
// whatever is left), decoded in order into a small picture.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/codec/aom.h"
#include "kestrel/codec/codec.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One thread: the same input always takes the same path.
  kestrel::common::codec::set_machine_load_probe(
      [] { return kestrel::common::codec::MachineLoad{2, uint64_t{8} << 30, 0.0}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel::common;
  auto decoder = aom::AomDecoder::create();
  if (!decoder) __builtin_trap();
  RgbImage rgb;
  rgb.width = 4;
  rgb.height = 4;
  rgb.raw.resize(64);
  message::Chroma chroma{};
  std::span<const uint8_t> in(data, size);
  for (int unit = 0; unit < 16 && in.size() >= 2; ++unit) {
    const size_t len = std::min<size_t>(in[0] | size_t{in[1]} << 8, in.size() - 2);
    message::EncodedVideoFrame frame;
    frame.data = base::wire::Bytes(in.subspan(2, len));
    in = in.subspan(2 + len);
    const std::vector<message::EncodedVideoFrame> frames{frame};
    auto r = (*decoder)->decode_and_convert(frames, rgb, chroma);
    if (r && *r) {
      // A picture was produced: it fits the cap and the buffer holds all of it.
      if (!decoded_size_allowed(rgb.width, rgb.height) || rgb.raw.size() < rgb.stride() * rgb.height)
        __builtin_trap();
      auto planes = (*decoder)->last_planes();
      if (!planes || planes->planes[0].width != rgb.width) __builtin_trap();
    }
  }
  return 0;
}
