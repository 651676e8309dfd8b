#pragma once

// What the heal tests of the codecs share: a desktop-like picture in an encoder's
// input layout, the heal region of a rectangle, and differences inside or outside
// a rectangle between decoded planes and the input or other planes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/decoder.h"
#include "kestrel/codec/encode_input.h"

namespace test {

struct Box {
  size_t x = 0, y = 0, w = 0, h = 0;
  bool contains(size_t px, size_t py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Gradients with a window of text-like strokes at `window_x` (its sharp edges are
// where a lossy stream leaves residue) and a small square at `square_x`.
inline std::vector<uint8_t> heal_scene(const kestrel::common::codec::EncodeInputFormat& f, size_t window_x,
                                       size_t square_x) {
  const size_t end = f.v_offset + f.stride[2] * (f.pixfmt == kestrel::common::PixelFormat::I444 ? f.height : (f.height + 1) / 2);
  std::vector<uint8_t> buf(end, 128);
  const Box window{window_x, 48, 192, 128}, square{square_x, 8, 24, 24};
  for (size_t y = 0; y < f.height; ++y) {
    for (size_t x = 0; x < f.width; ++x) {
      uint8_t v = static_cast<uint8_t>(40 + (x * 3 + y * 2) % 150);
      if (window.contains(x, y)) {
        const size_t lx = x - window.x, ly = y - window.y;
        const bool stroke = ly > 20 && (ly % 14) < 8 && ((lx * 7 + ly / 14 * 5) % 9) < 3;
        v = ly < 16 ? 90 : stroke ? 20 : 245;
      }
      if (square.contains(x, y)) v = 230;
      buf[y * f.stride[0] + x] = v;
    }
  }
  const bool i444 = f.pixfmt == kestrel::common::PixelFormat::I444;
  const size_t cw = i444 ? f.width : (f.width + 1) / 2, ch = i444 ? f.height : (f.height + 1) / 2;
  for (size_t y = 0; y < ch; ++y) {
    for (size_t x = 0; x < cw; ++x) {
      const size_t lx = i444 ? x : x * 2, ly = i444 ? y : y * 2;
      const bool in = window.contains(lx, ly) && ly - window.y < 16;
      buf[f.u_offset + y * f.stride[1] + x] = in ? 200 : static_cast<uint8_t>(90 + (x + y) % 60);
      buf[f.v_offset + y * f.stride[2] + x] = in ? 60 : static_cast<uint8_t>(110 + x % 40);
    }
  }
  return buf;
}

// The cells of `cell` pixels that a rectangle touches.
inline kestrel::common::codec::HealRegion region_of(const kestrel::common::codec::EncodeInputFormat& f, Box b,
                                                    uint32_t cell = 32) {
  kestrel::common::codec::HealRegion r;
  r.cell = cell;
  r.cols = static_cast<uint32_t>((f.width + cell - 1) / cell);
  r.rows = static_cast<uint32_t>((f.height + cell - 1) / cell);
  r.cells.assign(size_t{r.cols} * r.rows, 0);
  for (size_t row = b.y / cell; row <= (b.y + b.h - 1) / cell && row < r.rows; ++row)
    for (size_t col = b.x / cell; col <= (b.x + b.w - 1) / cell && col < r.cols; ++col) r.cells[row * r.cols + col] = 1;
  return r;
}

// A plane's sample, of decoded planes or of an input picture.
inline int sample(const kestrel::common::DecodedPlanes& p, int plane, size_t x, size_t y) {
  return p.planes[plane].data[y * p.planes[plane].stride + x];
}
inline int sample(const std::vector<uint8_t>& in, const kestrel::common::codec::EncodeInputFormat& f, int plane, size_t x,
                  size_t y) {
  const size_t offsets[3] = {0, f.u_offset, f.v_offset};
  return in[offsets[plane] + y * f.stride[plane] + x];
}

// The largest difference of `a` against `b` over the luma rectangle (`inside`) or
// the rest of the picture, chroma included; `b` is planes or an input picture.
template <class B>
int difference(const kestrel::common::DecodedPlanes& a, const B& b, Box box, bool inside,
               const kestrel::common::codec::EncodeInputFormat& f) {
  int worst = 0;
  for (int p = 0; p < 3; ++p) {
    const auto& plane = a.planes[p];
    const size_t shift = p > 0 && !a.i444 ? 1 : 0;
    for (size_t y = 0; y < plane.rows; ++y) {
      for (size_t x = 0; x < plane.width; ++x) {
        if (box.contains(x << shift, y << shift) != inside) continue;
        int other;
        if constexpr (std::is_same_v<B, kestrel::common::DecodedPlanes>) {
          other = sample(b, p, x, y);
        } else {
          other = sample(b, f, p, x, y);
        }
        worst = std::max(worst, std::abs(sample(a, p, x, y) - other));
      }
    }
  }
  return worst;
}

// An owned copy of planes, which the codec libraries lend only until their next call.
struct PlaneCopy {
  std::vector<std::vector<uint8_t>> bytes;
  kestrel::common::DecodedPlanes planes;
  explicit PlaneCopy(const kestrel::common::DecodedPlanes& p) : bytes(3), planes(p) {
    for (int i = 0; i < 3; ++i) {
      bytes[i].assign(p.planes[i].data.begin(), p.planes[i].data.end());
      planes.planes[i].data = bytes[i];
    }
  }
};

}  // namespace test
