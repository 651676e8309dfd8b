// Camera frames come from a device driver; the decoder must refuse any bytes it
// cannot use without reading past them.
// Input: format byte, width and height (16-bit little-endian each), stride
// (16-bit), then the frame's bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/camera/camera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrel::common::camera::CameraFormat;
  if (size < 7) return 0;
  auto u16 = [&](size_t at) { return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8; };
  kestrel::common::camera::RawFrame frame;
  frame.format = static_cast<CameraFormat>(data[0] % 5);
  // Sizes stay small enough to keep runs fast; the size limit has its own tests.
  frame.width = u16(1) % 2049;
  frame.height = u16(3) % 2049;
  frame.stride = u16(5);
  // A copy, so that the sanitizer sees a read past the frame's own end.
  std::vector<uint8_t> bytes(data + 7, data + size);
  frame.bytes = bytes;
  static std::vector<uint8_t> rgba;
  auto r = kestrel::common::camera::decode_to_rgba(frame, rgba);
  if (r && rgba.size() != size_t{frame.width} * frame.height * 4) __builtin_trap();
  return 0;
}
