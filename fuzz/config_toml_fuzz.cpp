// The device record's TOML reader must never crash, and what it reads must
// survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wyq_common/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = wyq_common::config::Config::from_toml(text);
  if (!record) return 0;
  auto again = wyq_common::config::Config::from_toml(record->to_toml());
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
