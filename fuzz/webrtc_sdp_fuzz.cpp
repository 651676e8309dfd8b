// Session descriptions and channel-open messages from a WebRTC peer nobody has
// authenticated yet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wyq_common/webrtc/stack/dcep.h"
#include "wyq_common/webrtc/stack/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ws = wyq_common::webrtc::stack;
  auto s = ws::read_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s) (void)ws::read_sdp(ws::write_sdp(*s, 1));
  (void)ws::decode_dcep_open(std::span<const uint8_t>(data, size));
  return 0;
}
