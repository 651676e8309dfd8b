#pragma once

// One Brotli stream decoded whole with libbrotlidec, for the tests and the
// benchmark; null when the stream is damaged or truncated.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <brotli/decode.h>

namespace embed_test {

inline std::optional<std::string> brotli_decode(std::span<const uint8_t> in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::nullopt;
  std::string out(4 * in.size() + 1024, '\0');
  size_t avail_in = in.size(), avail_out = out.size(), total = 0;
  const uint8_t* next_in = in.data();
  BrotliDecoderResult r;
  for (;;) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + total;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, &total);
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
    avail_out = out.size() - total;
  }
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(total);
  return out;
}

}  // namespace embed_test
