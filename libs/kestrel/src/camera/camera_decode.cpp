// Camera pictures to packed RGBA. Every input comes from a device (or a peer of
// the test seam), so sizes are checked before any library reads the bytes.

#include <turbojpeg.h>

#include <climits>
#include <memory>

#include <fmt/format.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "codec/checked_size.h"
#include "kestrel/camera/camera.h"
#include "kestrel/codec/decoder.h"

namespace kestrel::common::camera {

namespace {

using wyq_common::make_error;
using wyq_common::Result;

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// One decompressor per thread: a capturer belongs to one thread, and creating
// a handle per frame would allocate every time.
tjhandle jpeg_decoder() {
  thread_local std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
  return handle.get();
}

// The checked row length and the byte count of `rows` rows of at least `row_min`
// bytes laid out `stride` apart.
struct Plane {
  size_t stride = 0;
  size_t bytes = 0;
};

Result<Plane> plane_extent(const RawFrame& frame, size_t row_min, size_t rows) {
  const size_t stride = frame.stride != 0 ? frame.stride : row_min;
  if (stride < row_min)
    return make_error(fmt::format("row stride {} is shorter than a row of {} bytes", stride, row_min));
  if (stride > INT_MAX) return make_error(fmt::format("row stride {} is too large", stride));
  // rows ≥ 1 here: the size check refused a height of 0.
  auto bytes = checked_add(*checked_mul(stride, rows - 1), row_min);
  return Plane{stride, *bytes};
}

Result<void> check_length(const RawFrame& frame, size_t need) {
  if (frame.bytes.size() < need)
    return make_error(fmt::format("{} frame of {} bytes is shorter than the {} bytes of {}x{}",
                                  camera_format_name(frame.format), frame.bytes.size(), need, frame.width,
                                  frame.height));
  return {};
}

Result<void> decode_mjpeg(const RawFrame& frame, std::vector<uint8_t>& rgba, int w, int h) {
  tjhandle tj = jpeg_decoder();
  if (tj == nullptr) return make_error("MJPEG: cannot create a decompressor");
  if (frame.bytes.empty()) return make_error("MJPEG: empty frame");
  if (frame.bytes.size() > ULONG_MAX) return make_error("MJPEG: frame too large");
  const auto* src = frame.bytes.data();
  const auto len = static_cast<unsigned long>(frame.bytes.size());
  int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, src, len, &jw, &jh, &subsamp, &colorspace) != 0)
    return make_error(fmt::format("MJPEG: {}", tjGetErrorStr2(tj)));
  // The output buffer is sized from the frame; a picture of another size would
  // be scaled or cut by the library, so it is refused.
  if (jw != w || jh != h)
    return make_error(fmt::format("MJPEG picture of {}x{} in a frame of {}x{}", jw, jh, w, h));
  // Warnings (a truncated or damaged stream) fail too: a half-grey picture is
  // not a camera picture.
  rgba.resize(size_t(w) * size_t(h) * 4);
  if (tjDecompress2(tj, src, len, rgba.data(), w, w * 4, h, TJPF_RGBA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
    return make_error(fmt::format("MJPEG: {}", tjGetErrorStr2(tj)));
  return {};
}

}  // namespace

std::string_view camera_format_name(CameraFormat format) {
  switch (format) {
    case CameraFormat::MJPEG:
      return "MJPEG";
    case CameraFormat::YUYV:
      return "YUYV";
    case CameraFormat::NV12:
      return "NV12";
    case CameraFormat::Grey:
      return "GREY";
    case CameraFormat::RGB24:
      return "RGB24";
  }
  return "unknown";
}

Result<void> decode_to_rgba(const RawFrame& frame, std::vector<uint8_t>& rgba) {
  if (!decoded_size_allowed(frame.width, frame.height))
    return make_error(fmt::format("{} frame of {}x{} is outside 1..{} a side or {} pixels",
                                  camera_format_name(frame.format), frame.width, frame.height, kMaxDecodedSide,
                                  kMaxDecodedPixels));
  const size_t width = frame.width, height = frame.height;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const int dst_stride = w * 4;  // at most 8192 × 4
  const uint8_t* src = frame.bytes.data();
  // Sized only once the input passed its checks: a short frame claiming a huge
  // size must not cost a huge buffer.
  uint8_t* dst = nullptr;
  auto output = [&] {
    rgba.resize(width * height * 4);
    return rgba.data();
  };

  switch (frame.format) {
    case CameraFormat::MJPEG:
      return decode_mjpeg(frame, rgba, w, h);
    case CameraFormat::YUYV: {
      auto plane = plane_extent(frame, (width + 1) / 2 * 4, height);
      if (!plane) return std::unexpected(plane.error());
      if (auto ok = check_length(frame, plane->bytes); !ok) return ok;
      dst = output();
      if (libyuv::YUY2ToARGB(src, static_cast<int>(plane->stride), dst, dst_stride, w, h) != 0)
        return make_error("YUYV conversion failed");
      break;
    }
    case CameraFormat::NV12: {
      // Both planes share the stride; the interleaved chroma row of an odd width
      // is one byte longer than the luma row.
      const size_t uv_row = (width + 1) / 2 * 2;
      auto plane = plane_extent(frame, uv_row, height);
      if (!plane) return std::unexpected(plane.error());
      const size_t y_bytes = plane->stride * height;
      const size_t uv_bytes = plane->stride * ((height + 1) / 2 - 1) + uv_row;
      if (auto ok = check_length(frame, y_bytes + uv_bytes); !ok) return ok;
      const int stride = static_cast<int>(plane->stride);
      // libyuv's ABGR is R, G, B, A in memory.
      dst = output();
      if (libyuv::NV12ToABGR(src, stride, src + y_bytes, stride, dst, dst_stride, w, h) != 0)
        return make_error("NV12 conversion failed");
      return {};
    }
    case CameraFormat::Grey: {
      auto plane = plane_extent(frame, width, height);
      if (!plane) return std::unexpected(plane.error());
      if (auto ok = check_length(frame, plane->bytes); !ok) return ok;
      // Full-range luminance: grey stays grey, no studio-range stretch.
      dst = output();
      if (libyuv::J400ToARGB(src, static_cast<int>(plane->stride), dst, dst_stride, w, h) != 0)
        return make_error("GREY conversion failed");
      break;
    }
    case CameraFormat::RGB24: {
      auto plane = plane_extent(frame, width * 3, height);
      if (!plane) return std::unexpected(plane.error());
      if (auto ok = check_length(frame, plane->bytes); !ok) return ok;
      // V4L2's RGB24 is R, G, B in memory: libyuv's RAW.
      dst = output();
      if (libyuv::RAWToARGB(src, static_cast<int>(plane->stride), dst, dst_stride, w, h) != 0)
        return make_error("RGB24 conversion failed");
      break;
    }
    default:
      return make_error(fmt::format("unsupported camera format {}", static_cast<int>(frame.format)));
  }
  // The packed-to-ARGB paths leave B, G, R, A; swap to R, G, B, A in place.
  if (libyuv::ARGBToABGR(dst, dst_stride, dst, dst_stride, w, h) != 0) return make_error("RGBA reorder failed");
  return {};
}

}  // namespace kestrel::common::camera
