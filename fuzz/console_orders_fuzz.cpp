// The web console's heartbeat answers as the synchronisation reads them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "wyqs_http/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto orders = wyqs_http::sync::read_orders(text);
  if (orders && orders->strategy && !orders->has_strategy) std::abort();
  return 0;
}
