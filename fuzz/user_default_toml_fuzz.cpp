// The user-default store's TOML reader must never crash, and every option it
// takes answers through the checked lookup.

#include <cstdint>
#include <string_view>

#include "wyq_common/config/user_default_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = wyq_common::config::UserDefaultConfig::from_toml(text);
  if (!record) return 0;
  for (const auto& [key, value] : record->options) (void)record->checked(key);
  return 0;
}
