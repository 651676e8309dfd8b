// The two-factor record reader must never crash, and a record it reads must
// survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/login/auth_2fa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = auth_2fa::parse_totp_info(text);
  if (!info) return 0;
  auto again = auth_2fa::parse_totp_info(auth_2fa::totp_info_to_json(*info));
  if (!again || !(*again == *info)) std::abort();
  return 0;
}
