#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wyq_common {

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 octets, network order
  uint16_t port = 0;
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;

  static SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static std::optional<SocketAddr> parse(std::string_view text);  // "1.2.3.4:5" or "[::1]:5"
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

struct AddrMangle {
  static std::vector<uint8_t> encode(const SocketAddr& addr);
  // Same, with the time (microseconds since the epoch, low 32 bits) given.
  static std::vector<uint8_t> encode_at(const SocketAddr& addr, uint32_t tm);
  static SocketAddr decode(std::span<const uint8_t> bytes);
};

}  // namespace wyq_common
