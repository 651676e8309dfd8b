// The WebSocket frame reader on arbitrary server bytes, pushed in pieces whose
// sizes the input picks, under small limits so the limit paths are reached.

#include <cstdint>
#include <span>

#include "wyq_common/websocket/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  wyq_common::websocket::MessageReader reader(4096, 1024);
  size_t step = (data[0] % 16) + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    size_t n = std::min(step, rest.size());
    reader.push(rest.first(n));
    rest = rest.subspan(n);
    for (;;) {
      auto m = reader.next();
      if (!m) return 0;
      if (!*m) break;
      if ((*m)->payload.size() > 4096) __builtin_trap();
    }
  }
  return 0;
}
