// Decodes arbitrary bytes as a socket address, encodes the result again and checks that
// decoding gives the same address back.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wyq_common/socket_address.h"

using wyq_common::AddrMangle;
using wyq_common::SocketAddr;

namespace {

// An IPv6 address carrying an IPv4 one (other than ::1) travels as that IPv4 address.
SocketAddr as_sent(SocketAddr addr) {
  if (!addr.v6) return addr;
  static const uint8_t kZero[12] = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool compatible = std::memcmp(addr.ip.data(), kZero, 12) == 0 &&
                    std::memcmp(addr.ip.data(), kLoopback, 16) != 0;
  bool mapped = std::memcmp(addr.ip.data(), kMapped, 12) == 0;
  if (!compatible && !mapped) return addr;
  return SocketAddr::v4(addr.ip[12], addr.ip[13], addr.ip[14], addr.ip[15], addr.port);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  SocketAddr first = AddrMangle::decode(bytes);
  check(first.flowinfo == 0 && first.scope_id == 0);
  check(first.v6 == (size > 16));
  SocketAddr expected = as_sent(first);

  // The time comes from the input too, so that every value of it is reached.
  uint32_t tm = 0;
  std::memcpy(&tm, data, std::min(size, sizeof tm));
  for (const auto& encoded : {AddrMangle::encode_at(first, tm), AddrMangle::encode(first)}) {
    check(encoded.size() == 18 || encoded.size() <= 11);
    SocketAddr again = AddrMangle::decode(encoded);
    check(again == expected);
    if (encoded.size() == 18) {
      check(size == 18 && std::memcmp(encoded.data(), data, 18) == 0);
    }
  }
  // Printing and parsing agree for everything decode can produce.
  auto parsed = SocketAddr::parse(first.to_string());
  check(parsed.has_value() && *parsed == first);
  return 0;
}
