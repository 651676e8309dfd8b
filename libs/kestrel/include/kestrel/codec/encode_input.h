#pragma once

// The input layout an encoder asks for, and the byte extent of each of its planes.
// Guards on the encoder input use `input_layout(...).end`, which follows the real
// (64-aligned) strides and offsets; a tight w×h×12/8 count lets the codec read past
// the buffer once strides are padded.

#include <array>
#include <cstddef>
#include <vector>

#include "kestrel/capture/display.h"
#include "wyq_common/error.h"

namespace kestrel::common::codec {

struct EncodeInputFormat {
  PixelFormat pixfmt = PixelFormat::I420;
  std::vector<size_t> stride;  // Y, U, V (I420, I444) or Y, UV (NV12)
  size_t width = 0;
  size_t height = 0;
  size_t u_offset = 0;  // NV12: the interleaved UV plane
  size_t v_offset = 0;
};

struct PlaneExtent {
  size_t offset = 0;
  size_t stride = 0;
  size_t row_bytes = 0;  // bytes of one row the codec touches
  size_t rows = 0;
};

struct InputLayout {
  std::array<PlaneExtent, 3> planes{};
  size_t plane_count = 0;
  size_t end = 0;  // the least buffer length that holds every plane
};

// The planes of `format` at its width and height. Fails for a non-planar format,
// too few strides, a stride shorter than its row, or sizes that overflow.
wyq_common::Result<InputLayout> input_layout(const EncodeInputFormat& format);

}  // namespace kestrel::common::codec
