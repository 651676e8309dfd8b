// Feeds arbitrary bytes to the frame decoder in chunk sizes taken from the input,
// and checks that every frame it yields re-encodes to exactly the bytes it came from
// whenever the header was the shortest form. Input: one byte of chunk-size seed,
// one byte of length limit, then the stream.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wyq_common/bytes_codec.h"

using wyq_common::bytes_codec::Bytes;
using wyq_common::bytes_codec::BytesCodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t rng = data[0] | 1u;
  BytesCodec codec;
  if (data[1] & 0x80) codec.set_max_packet_length(data[1] & 0x7F);
  const uint8_t* stream = data + 2;
  const size_t len = size - 2;

  Bytes src;
  size_t pos = 0;
  size_t consumed = 0;  // bytes of the stream taken by completed frames
  while (pos < len) {
    rng = rng * 1103515245u + 12345u;
    size_t chunk = 1 + (rng >> 16) % 64;
    if (chunk > len - pos) chunk = len - pos;
    src.insert(src.end(), stream + pos, stream + pos + chunk);
    pos += chunk;
    for (;;) {
      const size_t before = src.size();
      auto r = codec.decode(src);
      if (!r) {
        if (src.size() != before) std::abort();
        return 0;
      }
      if (!r->has_value()) break;
      const Bytes& frame = **r;
      const size_t start = consumed;
      const size_t head_len = static_cast<size_t>(stream[start] & 3) + 1;
      consumed += head_len + frame.size();
      if (consumed > pos) std::abort();
      Bytes again;
      BytesCodec writer;
      if (!writer.encode(frame, again)) std::abort();
      // Minimal headers re-encode byte for byte; longer ones carry the same payload.
      if (again.size() == head_len + frame.size()) {
        if (!std::equal(again.begin(), again.end(), stream + start)) std::abort();
      } else if (!std::equal(frame.begin(), frame.end(), stream + start + head_len)) {
        std::abort();
      }
    }
  }
  return 0;
}
