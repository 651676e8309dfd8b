/*
 * Supplies the frame buffers libvpx decodes into, checks decoded pictures and converts them to
 * RGB. The pool's callbacks hand out and take back buffers; checked_planes then validates format,
 * size and strides, and with a pool also that each plane lies inside its buffer. Its result only
 * views the decoder's memory, so convert_planes has to run while that picture is still valid.
 */
#include "codec/vpxcodec_convert.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "wyq_common/log.h"

namespace kestrel::common::vpxcodec {

namespace {
constexpr std::string_view kLogTarget = "kestrel::common::vpxcodec";
using wyq_common::make_error;
using wyq_common::Result;
}  // namespace

size_t FrameBufferPool::max_buffer_size() {
  // Border and alignment allowance per side; libvpx's largest border is 160.
  constexpr size_t side = kMaxDecodedSide + 2 * 160 + 64;
  // Room for three full-resolution planes, as 4:4:4 needs, plus some slack.
  return 3 * (side * side + 64) + 4096;
}

// Called from C code, so failure is reported as -1 and running out of memory is caught here
// instead of escaping as an exception.
int FrameBufferPool::get(void* priv, size_t min_size, vpx_codec_frame_buffer_t* fb) noexcept {
  auto* pool = static_cast<FrameBufferPool*>(priv);
  if (min_size == 0 || min_size > max_buffer_size()) {
    WLOG_ERROR("refused frame buffer of {} bytes", min_size);
    return -1;
  }
  try {
    Buffer* pick = nullptr;
    // Takes the first free buffer that is large enough, else grows the first free one, else adds a
    // new one. With free buffers of 100 and 300 bytes, a request for 200 takes the second and one
    // for 400 grows the first.
    for (auto& b : pool->buffers_) {
      if (b->in_use) continue;
      if (b->data.size() >= min_size) {
        pick = b.get();
        break;
      }
      if (pick == nullptr) pick = b.get();
    }
    if (pick == nullptr) {
      // Each buffer is its own heap object, so the pointer kept in fb->priv survives growth of the
      // vector.
      pool->buffers_.push_back(std::make_unique<Buffer>());
      pick = pool->buffers_.back().get();
    }
    // Zeroed when grown, as libvpx asks; reused buffers keep old pixels, which
    // the decoder overwrites.
    if (pick->data.size() < min_size) pick->data.assign(min_size, 0);
    // Marked only once the allocation has succeeded; a bad_alloc above leaves the buffer free for
    // a later call.
    pick->in_use = true;
    fb->data = pick->data.data();
    fb->size = pick->data.size();
    fb->priv = pick;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int FrameBufferPool::release(void*, vpx_codec_frame_buffer_t* fb) noexcept {
  // The memory stays in the pool for reuse; a null priv is ignored.
  if (auto* b = static_cast<Buffer*>(fb->priv)) b->in_use = false;
  return 0;
}

bool FrameBufferPool::contains(const void* fb_priv, const uint8_t* data, size_t len) const {
  for (const auto& b : buffers_) {
    if (b.get() != fb_priv) continue;
    const auto begin = reinterpret_cast<uintptr_t>(b->data.data());
    const auto p = reinterpret_cast<uintptr_t>(data);
    // Compared by subtraction so that no sum can wrap. In a 1000-byte buffer, a 200-byte plane may
    // start at offset 800 but not at 801.
    return p >= begin && len <= b->data.size() && p - begin <= b->data.size() - len;
  }
  return false;
}

Result<DecodedPlanes> checked_planes(const vpx_image_t& img, const FrameBufferPool* pool) {
  const bool i444 = img.fmt == VPX_IMG_FMT_I444;
  if ((img.fmt != VPX_IMG_FMT_I420 && !i444) || img.bit_depth != 8)
    return make_error(fmt::format("unsupported image format: {:#x}, {} bits", static_cast<int>(img.fmt), img.bit_depth));
  if (!decoded_size_allowed(img.d_w, img.d_h))
    return make_error(fmt::format("picture too large: {}x{}", img.d_w, img.d_h));
  const unsigned xs = i444 ? 0 : 1, ys = i444 ? 0 : 1;
  // The plane sizes below are derived from these shifts, so the image has to agree with its own
  // format.
  if (img.x_chroma_shift != xs || img.y_chroma_shift != ys) return make_error("inconsistent chroma subsampling");
  DecodedPlanes out;
  out.i444 = i444;
  for (size_t i = 0; i < 3; ++i) {
    const size_t w = i == 0 ? img.d_w : (size_t{img.d_w} + xs) >> xs;
    const size_t rows = i == 0 ? img.d_h : (size_t{img.d_h} + ys) >> ys;
    if (img.planes[i] == nullptr || img.stride[i] <= 0 || static_cast<size_t>(img.stride[i]) < w)
      return make_error(fmt::format("bad plane {} of decoded picture", i));
    const auto stride = static_cast<size_t>(img.stride[i]);
    // The last row counts only its visible bytes, since padding after it need not exist: stride
    // 64, width 50 and 3 rows give 64 * 2 + 50 = 178.
    const size_t len = stride * (rows - 1) + w;
    if (pool != nullptr && !pool->contains(img.fb_priv, img.planes[i], len))
      return make_error(fmt::format("plane {} of decoded picture lies outside its buffer", i));
    out.planes[i] = PlaneView{std::span<const uint8_t>(img.planes[i], len), stride, w, rows};
  }
  return out;
}

Result<void> convert_planes(const DecodedPlanes& planes, RgbImage& rgb) {
  const auto& y = planes.planes[0];
  const auto& u = planes.planes[1];
  const auto& v = planes.planes[2];
  // Refused before rgb is touched, so the caller's previous picture stays intact.
  if (planes.i444 && rgb.format == RgbFormat::Raw) {
    WLOG_ERROR("unsupported pixfmt: {}", "I444");
    return make_error("unsupported pixfmt: I444");
  }
  const auto width = static_cast<int>(y.width);
  const auto height = static_cast<int>(y.rows);
  // Set before stride() is called, because it computes from the width.
  rgb.width = static_cast<uint32_t>(y.width);
  rgb.height = static_cast<uint32_t>(y.rows);
  const size_t stride = rgb.stride();
  const size_t needed = stride * rgb.height;
  // The buffer only grows. After a smaller picture it can be longer than stride * height, so its
  // size does not tell the picture's.
  if (rgb.raw.size() < needed) rgb.raw.resize(needed, 0);
  uint8_t* dst = rgb.raw.data();
  const int ds = static_cast<int>(stride);
  const int sy = static_cast<int>(y.stride), su = static_cast<int>(u.stride), sv = static_cast<int>(v.stride);
  int r = 0;
  if (planes.i444) {
    // Raw was turned away above, which leaves ARGB as the other case.
    r = rgb.format == RgbFormat::ABGR
            ? libyuv::I444ToABGR(y.data.data(), sy, u.data.data(), su, v.data.data(), sv, dst, ds, width, height)
            : libyuv::I444ToARGB(y.data.data(), sy, u.data.data(), su, v.data.data(), sv, dst, ds, width, height);
  } else {
    switch (rgb.format) {
      case RgbFormat::Raw:
        r = libyuv::I420ToRAW(y.data.data(), sy, u.data.data(), su, v.data.data(), sv, dst, ds, width, height);
        break;
      case RgbFormat::ABGR:
        r = libyuv::I420ToABGR(y.data.data(), sy, u.data.data(), su, v.data.data(), sv, dst, ds, width, height);
        break;
      case RgbFormat::ARGB:
        r = libyuv::I420ToARGB(y.data.data(), sy, u.data.data(), su, v.data.data(), sv, dst, ds, width, height);
        break;
    }
  }
  if (r != 0) return make_error(fmt::format("colour conversion failed: {}", r));
  return {};
}

}  // namespace kestrel::common::vpxcodec
