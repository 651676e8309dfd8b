#pragma once

// The decoder's own frame buffers and the checked route from a decoded libvpx
// image to the viewer's RGB picture.

#include <vpx/vpx_frame_buffer.h>
#include <vpx/vpx_image.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrel/codec/decoder.h"
#include "wyq_common/error.h"

namespace kestrel::common::vpxcodec {

// Frame buffers handed to libvpx. Buffers are kept and reused, so a steady stream
// allocates nothing; a request larger than the biggest allowed picture needs is
// refused, so a hostile stream cannot make the decoder allocate gigabytes.
class FrameBufferPool {
 public:
  // Room for every reference and work buffer, so the list itself never moves.
  FrameBufferPool() { buffers_.reserve(VP9_MAXIMUM_REF_BUFFERS + VPX_MAXIMUM_WORK_BUFFERS); }

  // The most a frame buffer of an allowed picture takes: 8192×8192 in 4:4:4 with
  // the decoder's borders and alignment, rounded up generously.
  static size_t max_buffer_size();

  static int get(void* priv, size_t min_size, vpx_codec_frame_buffer_t* fb) noexcept;
  static int release(void* priv, vpx_codec_frame_buffer_t* fb) noexcept;

  // Whether [data, data + len) lies inside the buffer `fb_priv` names.
  bool contains(const void* fb_priv, const uint8_t* data, size_t len) const;
  size_t buffer_count() const { return buffers_.size(); }

 private:
  struct Buffer {
    std::vector<uint8_t> data;
    bool in_use = false;
  };
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

// The planes of an 8-bit I420 or I444 image, each checked against its buffer
// when the pool owns it; any other image is an error.
wyq_common::Result<DecodedPlanes> checked_planes(const vpx_image_t& img, const FrameBufferPool* pool);

// Converts the planes into `rgb` (grown, never shrunk). 4:4:4 into Raw is refused
// and leaves `rgb` untouched.
wyq_common::Result<void> convert_planes(const DecodedPlanes& planes, RgbImage& rgb);

}  // namespace kestrel::common::vpxcodec
