// The address whitelist comes from the options, which the management API may set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/login/connection_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto net = server::parse_ip_network(text)) {
    // A network holds its own base address, and its base is masked.
    if (!net->contains(net->base)) __builtin_trap();
    if (net->prefix > (net->base.is_v4() ? 32 : 128)) __builtin_trap();
  }
  (void)server::whitelist_admits(text, asio::ip::make_address("192.168.1.7"));
  (void)server::whitelist_admits(text, asio::ip::make_address("2001:db8::7"));
  return 0;
}
