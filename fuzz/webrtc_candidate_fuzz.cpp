// A peer's candidate JSON must never crash the reader, and a candidate read must
// survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wyq_common/webrtc/signalling.h"

using namespace wyq_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto candidate = read_candidate_json(text);
  if (!candidate) return 0;
  auto written = write_candidate_json(*candidate);
  if (!written) std::abort();
  auto again = read_candidate_json(*written);
  if (!again || !(*again == *candidate)) std::abort();
  return 0;
}
