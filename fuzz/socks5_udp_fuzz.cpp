// Datagrams from a SOCKS5 UDP relay (RFC 1928 section 7 header), as the proxy or
// anyone able to reach the local socket could send them.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "wyq_common/udp/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto parsed = wyq_common::udp::parse_socks5_udp(in);
  if (!parsed) return 0;
  if (parsed->payload.data() < data || parsed->payload.data() + parsed->payload.size() != data + size) std::abort();
  // What was read writes back to the same header.
  const auto header = wyq_common::udp::socks5_udp_header(parsed->source);
  if (!header || header->size() + parsed->payload.size() != size) std::abort();
  for (size_t i = 0; i < header->size(); ++i)
    if ((*header)[i] != data[i]) std::abort();
  return 0;
}
