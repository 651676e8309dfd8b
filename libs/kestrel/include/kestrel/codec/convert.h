#pragma once

// Conversion of captured frames: packed BGRA, RGBA or RGB565LE into the planar
// layout of an encoder, and packed frames into plain RGBA bytes. The caller keeps
// the output and intermediate buffers from frame to frame, so that steady-state
// conversion only reuses them.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/capture/display.h"
#include "kestrel/codec/encode_input.h"
#include "wyq_common/error.h"

namespace kestrel::common::convert {

// A borrowed view of a captured frame; anything with the frame's fields binds to it.
struct FrameRef {
  std::span<const uint8_t> data;
  size_t width = 0;
  size_t height = 0;
  std::span<const size_t> stride;
  PixelFormat pixel_format = PixelFormat::BGRA;

  FrameRef() = default;
  FrameRef(std::span<const uint8_t> d, size_t w, size_t h, std::span<const size_t> s, PixelFormat f)
      : data(d), width(w), height(h), stride(s), pixel_format(f) {}
  template <typename F>
    requires requires(const F& f) {
      { std::span<const uint8_t>(f.data) };
      { std::span<const size_t>(f.stride) };
      { f.width } -> std::convertible_to<size_t>;
      { f.height } -> std::convertible_to<size_t>;
      { f.pixel_format } -> std::convertible_to<PixelFormat>;
    }
  FrameRef(const F& f)  // NOLINT(google-explicit-constructor): a frame is the natural argument
      : data(f.data), width(f.width), height(f.height), stride(f.stride), pixel_format(f.pixel_format) {}
};

// The frame in the target's layout in `dst` (resized to the target's buffer size;
// the whole buffer is returned). `mid` holds the packed BGRA copy of the routes
// that need one.
wyq_common::Result<std::span<const uint8_t>> frame_to_yuv(const FrameRef& frame,
                                                          const codec::EncodeInputFormat& target,
                                                          std::vector<uint8_t>& dst, std::vector<uint8_t>& mid);

// The buffer size `frame_to_yuv` gives a target; an error for a format or stride
// list it cannot take.
wyq_common::Result<size_t> yuv_buffer_size(const codec::EncodeInputFormat& target);

// The frame's pixels in RGBA order, appended to `dst` (pass an empty buffer).
wyq_common::Result<void> convert_pixfmt(const FrameRef& frame, std::vector<uint8_t>& dst);

}  // namespace kestrel::common::convert
