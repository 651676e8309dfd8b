// Address and identity texts come from the command line, the configuration and peers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wyq_common/socket_addr.h"
#include "wyq_common/socket_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ip = wyq_common::is_ip_str(text);
  (void)wyq_common::is_valid_custom_id(text);
  const auto with_port = common::with_default_port(text, 21116);
  if (ip && with_port.find(':') == std::string::npos) __builtin_trap();
  if (auto parts = wyq_common::socket_client::split_host_port(text); parts && parts->first.empty()) __builtin_trap();
  return 0;
}
