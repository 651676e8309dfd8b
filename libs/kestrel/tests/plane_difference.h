#pragma once

// What the codec tests compare a decoded picture with its input by.

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "kestrel/codec/encode_input.h"

namespace test {

// The largest difference between a decoder's last planes and the input's (256 when
// it has none).
template <class Decoder>
int plane_difference(const Decoder& d, const std::vector<uint8_t>& input, const kestrel::common::codec::EncodeInputFormat& f) {
  const auto planes = d.last_planes();
  if (!planes) return 256;
  const size_t offsets[3] = {0, f.u_offset, f.v_offset};
  int worst = 0;
  for (int p = 0; p < 3; ++p) {
    const auto& got = planes->planes[p];
    for (size_t y = 0; y < got.rows; ++y)
      for (size_t x = 0; x < got.width; ++x)
        worst =
            std::max(worst, std::abs(int(got.data[y * got.stride + x]) - int(input[offsets[p] + y * f.stride[p] + x])));
  }
  return worst;
}

}  // namespace test
