/*
 * Turns an encoder's input format into plane extents and the byte length a frame buffer must
 * reach. The switch sets offsets, row widths and row counts per pixel format; the loop then fills
 * in the strides and rejects planes whose stride is short or whose size overflows.
 */
#include "kestrel/codec/encode_input.h"

#include <fmt/format.h>

#include "codec/checked_size.h"

namespace kestrel::common::codec {

using wyq_common::make_error;
using wyq_common::Result;

Result<InputLayout> input_layout(const EncodeInputFormat& format) {
  const size_t w = format.width;
  const size_t h = format.height;
  // Halves round up so an odd edge keeps its chroma sample: width 5 gives 2 + 1 = 3. Unlike (w +
  // 1) / 2, this cannot overflow.
  const size_t half_w = w / 2 + w % 2;
  const size_t half_h = h / 2 + h % 2;
  InputLayout layout;
  size_t needed_strides = 0;
  switch (format.pixfmt) {
    case PixelFormat::I420:
      // U and V share the second stride.
      needed_strides = 2;
      layout.plane_count = 3;
      layout.planes[0] = {0, 0, w, h};
      layout.planes[1] = {format.u_offset, 0, half_w, half_h};
      layout.planes[2] = {format.v_offset, 0, half_w, half_h};
      break;
    case PixelFormat::NV12:
      needed_strides = 2;
      layout.plane_count = 2;
      layout.planes[0] = {0, 0, w, h};
      // U and V bytes alternate in one plane, so a row holds half_w pairs: width 5 needs 6 bytes,
      // one more than its luma row.
      layout.planes[1] = {format.u_offset, 0, half_w * 2, half_h};
      break;
    case PixelFormat::I444:
      needed_strides = 3;
      layout.plane_count = 3;
      layout.planes[0] = {0, 0, w, h};
      layout.planes[1] = {format.u_offset, 0, w, h};
      layout.planes[2] = {format.v_offset, 0, w, h};
      break;
    default:
      return make_error(fmt::format("not a planar input format: {}", pixel_format_name(format.pixfmt)));
  }
  if (format.stride.size() < needed_strides) {
    return make_error(fmt::format("{} needs {} strides, got {}", pixel_format_name(format.pixfmt),
                                  needed_strides, format.stride.size()));
  }
  for (size_t i = 0; i < layout.plane_count; ++i) {
    PlaneExtent& plane = layout.planes[i];
    plane.stride = format.stride[format.pixfmt == PixelFormat::I420 ? (i == 0 ? 0 : 1) : i];
    // A short stride makes rows overlap and the last one run past the plane.
    if (plane.stride < plane.row_bytes) {
      return make_error(fmt::format("stride of plane {} too small: {} < {}", i, plane.stride, plane.row_bytes));
    }
    auto extent = checked_mul(plane.stride, plane.rows);
    auto plane_end = extent ? checked_add(plane.offset, *extent) : std::nullopt;
    if (!plane_end) return make_error(fmt::format("plane {} size overflows", i));
    // The furthest end is kept rather than the last plane's, so V may lie before U in the buffer.
    if (*plane_end > layout.end) layout.end = *plane_end;
  }
  return layout;
}

}  // namespace kestrel::common::codec
