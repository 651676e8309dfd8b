/*
 * Converts packed BGRA, RGBA and RGB565 frames to the planar layouts an encoder takes, and BGRA to
 * RGBA, through libyuv. Since libyuv works on bare pointers with int sizes, the lengths, strides
 * and plane offsets are proved before any pixel is touched: check_source covers the input, while
 * yuv_buffer_size and the encoder's own plane layout cover the output. frame_to_yuv writes into
 * buffers owned by the caller, using the second one only where a conversion needs an intermediate
 * BGRA picture.
 */
#include "kestrel/codec/convert.h"

#include <climits>

#include <fmt/format.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "codec/checked_size.h"

namespace kestrel::common::convert {

using wyq_common::make_error;
using wyq_common::Result;

namespace {

// Rounds up to a multiple of 64: 64 stays 64, and 65 becomes 128.
size_t align64(size_t n) { return (n + 63) & ~size_t{63}; }

bool fits_int(size_t v) { return v <= static_cast<size_t>(INT_MAX); }

std::unexpected<wyq_common::Error> unsupported(PixelFormat from, PixelFormat to) {
  return make_error(fmt::format("unsupported pixfmt conversion: {} -> {}", pixel_format_name(from),
                                pixel_format_name(to)));
}

bool is_packed(PixelFormat f) {
  return f == PixelFormat::BGRA || f == PixelFormat::RGBA || f == PixelFormat::RGB565LE;
}

// Stride and length of a packed frame, checked so that no row is read past the data.
Result<size_t> check_source(const FrameRef& frame) {
  if (frame.stride.empty()) return make_error("frame has no stride");
  const size_t stride = frame.stride[0];
  // RGB565 takes two bytes per pixel and the other packed formats four, so a 1920-wide BGRA row
  // needs a stride of at least 7680.
  const size_t bpp = frame.pixel_format == PixelFormat::RGB565LE ? 2 : 4;
  auto needed = checked_mul(frame.width, bpp);
  if (!needed) return make_error(fmt::format("frame width too large: {}", frame.width));
  if (stride < *needed) return make_error(fmt::format("src_stride too small: {} < {}", stride, *needed));
  // The last row must also be present at its full stride, padding included.
  auto total = checked_mul(frame.height, stride);
  if (!total || frame.data.size() < *total) {
    return make_error(fmt::format("wrong src len, {} < {} * {}", frame.data.size(), stride, frame.height));
  }
  // libyuv takes int sizes; a larger value would wrap to a negative or short one.
  if (!fits_int(frame.width) || !fits_int(frame.height) || !fits_int(stride)) {
    return make_error(fmt::format("frame too large: {}x{}, stride {}", frame.width, frame.height, stride));
  }
  return stride;
}

// libyuv returns 0 on success; other codes go into the error text.
Result<void> yuv_code(int code) {
  if (code != 0) return make_error(fmt::format("errcode={}", code));
  return {};
}

}  // namespace

// Gives the bytes to allocate for the target, which may exceed what the planes fill. For NV12 with
// both strides 1920 and height 1080 it is (1920 + 960) * 1088 = 3,133,440. Too few strides for the
// format leave the switch and reach the last error.
Result<size_t> yuv_buffer_size(const codec::EncodeInputFormat& target) {
  const auto& s = target.stride;
  const size_t h = target.height;
  std::optional<size_t> size;
  switch (target.pixfmt) {
    case PixelFormat::I420:
      if (s.size() < 2) break;
      size = checked_mul(s[0], h);
      if (size) size = checked_mul(*size, 2);
      return size ? Result<size_t>(*size) : make_error("I420 buffer size overflows");
    case PixelFormat::NV12:
      if (s.size() < 2) break;
      size = checked_mul(align64(s[0]) + align64(s[1] / 2), align64(h));
      return size ? Result<size_t>(*size) : make_error("NV12 buffer size overflows");
    case PixelFormat::I444:
      if (s.size() < 3) break;
      size = checked_mul(align64(s[0]) + align64(s[1]) + align64(s[2]), align64(h));
      return size ? Result<size_t>(*size) : make_error("I444 buffer size overflows");
    default:
      return make_error(fmt::format("not a planar target: {}", pixel_format_name(target.pixfmt)));
  }
  return make_error(fmt::format("{} target needs more strides than {}", pixel_format_name(target.pixfmt), s.size()));
}

// The returned span views dst and is valid until dst is next resized. Passing the same dst and mid
// for successive frames lets them keep their capacity. The target may be larger than the frame;
// only the frame's area is written.
Result<std::span<const uint8_t>> frame_to_yuv(const FrameRef& frame, const codec::EncodeInputFormat& target,
                                              std::vector<uint8_t>& dst, std::vector<uint8_t>& mid) {
  if (target.width < frame.width || target.height < frame.height) {
    return make_error(fmt::format("src rect > dst rect: ({}, {}) > ({},{})", frame.width, frame.height,
                                  target.width, target.height));
  }
  const PixelFormat src = frame.pixel_format;
  const PixelFormat to = target.pixfmt;
  if (!is_packed(src) || (to != PixelFormat::I420 && to != PixelFormat::NV12 && to != PixelFormat::I444)) {
    // A malformed packed frame reports its own fault before the unsupported pair is named.
    if (is_packed(src)) {
      if (auto checked = check_source(frame); !checked) return std::unexpected(checked.error());
    }
    return unsupported(src, to);
  }
  auto src_stride_or = check_source(frame);
  if (!src_stride_or) return std::unexpected(src_stride_or.error());
  const int src_stride = static_cast<int>(*src_stride_or);

  auto size = yuv_buffer_size(target);
  if (!size) return std::unexpected(size.error());
  // Every plane, at the target's own size, must lie inside the buffer: the
  // conversion writes the frame's rows and the encoder later reads the target's.
  auto layout = codec::input_layout(target);
  if (!layout) return std::unexpected(layout.error());
  if (layout->end > *size) {
    return make_error(fmt::format("plane offsets beyond the output buffer: {} > {}", layout->end, *size));
  }
  for (size_t i = 0; i < layout->plane_count; ++i) {
    if (!fits_int(layout->planes[i].stride)) return make_error(fmt::format("target stride {} too large", i));
  }
  dst.resize(*size);

  const int w = static_cast<int>(frame.width);
  const int h = static_cast<int>(frame.height);
  const uint8_t* in = frame.data.data();
  const auto& pl = layout->planes;
  uint8_t* y = dst.data();
  const int sy = static_cast<int>(pl[0].stride);
  uint8_t* u = dst.data() + pl[1].offset;
  const int su = static_cast<int>(pl[1].stride);
  // NV12 has two planes, with U and V interleaved in the second, so there is no third plane to
  // point at.
  uint8_t* v = layout->plane_count > 2 ? dst.data() + pl[2].offset : nullptr;
  const int sv = layout->plane_count > 2 ? static_cast<int>(pl[2].stride) : 0;

  // Routes through packed BGRA first: RGB565 into NV12/I444, RGBA into I444.
  auto to_bgra = [&]() -> Result<void> {
    if (src == PixelFormat::RGB565LE) {
      mid.resize(frame.width * 4 * frame.height);
      return yuv_code(libyuv::RGB565ToARGB(in, src_stride, mid.data(), w * 4, w, h));
    }
    // Swapping red and blue works in both directions, so the ARGB to ABGR call also turns RGBA
    // into BGRA. The source stride is kept, hence the size of the whole input.
    mid.resize(frame.data.size());
    return yuv_code(libyuv::ARGBToABGR(in, src_stride, mid.data(), src_stride, w, h));
  };
  // Must match the layout to_bgra wrote: tightly packed rows for RGB565, the source stride for
  // RGBA.
  auto mid_stride = [&] { return src == PixelFormat::RGB565LE ? w * 4 : src_stride; };

  Result<void> done;
  if (to == PixelFormat::I420) {
    // libyuv names formats by their little-endian word, so its ARGB is BGRA in memory and its ABGR
    // is RGBA.
    if (src == PixelFormat::BGRA) {
      done = yuv_code(libyuv::ARGBToI420(in, src_stride, y, sy, u, su, v, su, w, h));
    } else if (src == PixelFormat::RGBA) {
      done = yuv_code(libyuv::ABGRToI420(in, src_stride, y, sy, u, su, v, su, w, h));
    } else {
      done = yuv_code(libyuv::RGB565ToI420(in, src_stride, y, sy, u, su, v, su, w, h));
    }
  } else if (to == PixelFormat::NV12) {
    if (src == PixelFormat::BGRA) {
      done = yuv_code(libyuv::ARGBToNV12(in, src_stride, y, sy, u, su, w, h));
    } else if (src == PixelFormat::RGBA) {
      done = yuv_code(libyuv::ABGRToNV12(in, src_stride, y, sy, u, su, w, h));
    } else {
      // mid holds a usable picture only if this step succeeded, so the second conversion depends
      // on it.
      done = to_bgra();
      if (done) done = yuv_code(libyuv::ARGBToNV12(mid.data(), mid_stride(), y, sy, u, su, w, h));
    }
  } else {
    if (src == PixelFormat::BGRA) {
      done = yuv_code(libyuv::ARGBToI444(in, src_stride, y, sy, u, su, v, sv, w, h));
    } else {
      done = to_bgra();
      if (done) done = yuv_code(libyuv::ARGBToI444(mid.data(), mid_stride(), y, sy, u, su, v, sv, w, h));
    }
  }
  if (!done) return std::unexpected(done.error());
  return std::span<const uint8_t>(dst);
}

Result<void> convert_pixfmt(const FrameRef& frame, std::vector<uint8_t>& dst) {
  if (frame.pixel_format == PixelFormat::RGBA) {
    dst.insert(dst.end(), frame.data.begin(), frame.data.end());
    return {};
  }
  if (frame.pixel_format != PixelFormat::BGRA) return unsupported(frame.pixel_format, PixelFormat::RGBA);
  auto stride = check_source(frame);
  if (!stride) return std::unexpected(stride.error());
  // The output keeps the source stride, so it needs the full input size, row padding included.
  dst.resize(frame.data.size());
  const int s = static_cast<int>(*stride);
  return yuv_code(libyuv::ARGBToABGR(frame.data.data(), s, dst.data(), s, static_cast<int>(frame.width),
                                     static_cast<int>(frame.height)));
}

}  // namespace kestrel::common::convert
