// Samples from the compositor (sizes, crop metadata, byte counts) through the
// PipeWire frame check: a picture it returns always lies inside what was mapped.
#include <gst/gst.h>
#include <gst/video/gstvideometa.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "kestrel/wayland/pipewire_stream.h"

namespace {

uint32_t take32(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

GstSample* sample_from(const uint8_t*& data, size_t& size) {
  // Sides stay small enough that a fitting buffer can be made from the input.
  const int width = static_cast<int32_t>(take32(data, size)) % 70;
  const int height = static_cast<int32_t>(take32(data, size)) % 70;
  const uint32_t flags = take32(data, size);
  const char* format = (flags & 3) == 0 ? "BGRx" : (flags & 3) == 1 ? "RGBx" : "NV12";
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, width,
                                      "height", G_TYPE_INT, height, nullptr);
  // A byte count near the picture's, or the rest of the input.
  size_t bytes = (flags & 4) && width > 0 && height > 0 ? size_t(width) * size_t(height) * 4 : size;
  if (flags & 8) bytes += (flags >> 16) % 9;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  const size_t filled = size < bytes ? size : bytes;
  gst_buffer_fill(buffer, 0, data, filled);
  data += filled;
  size -= filled;
  if (flags & 16) {
    GstVideoCropMeta* meta = gst_buffer_add_video_crop_meta(buffer);
    meta->x = take32(data, size) % 100;
    meta->y = take32(data, size) % 100;
    meta->width = take32(data, size);
    meta->height = take32(data, size);
    if (flags & 32) {
      meta->width %= 100;
      meta->height %= 100;
    }
  }
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kestrel::wayland::pipewire::ensure_gstreamer()) return 0;
  kestrel::wayland::pipewire::SampleHold hold;
  for (int round = 0; round < 2 && size > 0; ++round) {
    GstSample* sample = sample_from(data, size);
    auto pull = hold.accept(sample);
    if (pull && std::holds_alternative<kestrel::wayland::pipewire::Pixels>(*pull)) {
      const auto& pixels = std::get<kestrel::wayland::pipewire::Pixels>(*pull);
      if (pixels.data.size() != pixels.width * pixels.height * 4) __builtin_trap();
      volatile uint8_t sink = 0;
      for (uint8_t b : pixels.data) sink = sink ^ b;  // reads every returned byte
    }
    gst_sample_unref(sample);
  }
  return 0;
}
