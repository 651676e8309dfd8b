// The trusted-device list reader must never crash, and a list it reads must
// survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/trusted_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = wyq_common::config::detail::trusted_devices_from_json(text);
  if (!list) return 0;
  auto again = wyq_common::config::detail::trusted_devices_from_json(
      wyq_common::config::detail::trusted_devices_to_json(*list));
  if (!again || !(*again == *list)) std::abort();
  return 0;
}
