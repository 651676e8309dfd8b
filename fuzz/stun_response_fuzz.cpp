// STUN Binding responses from outside servers: the parser must never read past
// the datagram, whatever the attribute lengths say.
#include <cstddef>
#include <cstdint>
#include <span>

#include "net_helpers/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  net_helpers::stun::TransactionId id{};
  // Match the datagram's own transaction id so the attribute walk is reached.
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  (void)net_helpers::stun::parse_binding_response(in, id);
  return 0;
}
