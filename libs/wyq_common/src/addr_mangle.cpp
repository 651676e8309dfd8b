#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "wyq_common/socket_address.h"

namespace wyq_common {

namespace {

// __extension__ keeps -Wpedantic quiet about the GNU 128-bit type.
__extension__ typedef unsigned __int128 u128;

constexpr size_t kV6Len = 18;

uint32_t wall_clock_micros_low32() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  if (micros < 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(micros));
}

// The IPv4 address an IPv6 address stands for (compatible ::a.b.c.d or mapped ::ffff:a.b.c.d).
// ::1 is left alone: it is the IPv6 loopback, not 0.0.0.1.
std::optional<std::array<uint8_t, 4>> embedded_v4(const std::array<uint8_t, 16>& ip) {
  bool zero80 = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
  if (!zero80) return std::nullopt;
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  bool compatible = ip[10] == 0 && ip[11] == 0;
  if (!mapped && !compatible) return std::nullopt;
  if (compatible && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 1) return std::nullopt;
  return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

SocketAddr SocketAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddr addr;
  addr.ip[0] = a;
  addr.ip[1] = b;
  addr.ip[2] = c;
  addr.ip[3] = d;
  addr.port = port;
  return addr;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr addr;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      std::string_view scope = inner.substr(pct + 1);
      auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), addr.scope_id);
      if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) {
        return std::nullopt;
      }
      inner = inner.substr(0, pct);
    }
    host.assign(inner);
    addr.v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), addr.ip.data()) != 1) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    // inet_pton's IPv4 form is the strict dotted quad: no octal, no short forms.
    if (inet_pton(AF_INET, host.c_str(), addr.ip.data()) != 1) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  addr.port = *port;
  return addr;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

std::vector<uint8_t> AddrMangle::encode(const SocketAddr& addr) {
  bool as_v4 = !addr.v6 || embedded_v4(addr.ip).has_value();
  // Only the IPv4 form carries the time; don't read the clock for the others.
  return encode_at(addr, as_v4 ? wall_clock_micros_low32() : 0);
}

std::vector<uint8_t> AddrMangle::encode_at(const SocketAddr& addr, uint32_t tm) {
  std::array<uint8_t, 4> octets{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
  if (addr.v6) {
    auto v4 = embedded_v4(addr.ip);
    if (!v4) {
      std::vector<uint8_t> out(addr.ip.begin(), addr.ip.end());
      out.push_back(static_cast<uint8_t>(addr.port & 0xff));
      out.push_back(static_cast<uint8_t>(addr.port >> 8));
      return out;
    }
    octets = *v4;
  }
  uint64_t ip = uint64_t{octets[0]} | uint64_t{octets[1]} << 8 | uint64_t{octets[2]} << 16 |
                uint64_t{octets[3]} << 24;
  u128 v = (u128{ip + tm} << 49) | (u128{tm} << 17) | u128{uint64_t{addr.port} + (tm & 0xffff)};
  std::vector<uint8_t> out;
  while (v != 0) {
    out.push_back(static_cast<uint8_t>(v & 0xff));
    v >>= 8;
  }
  return out;
}

SocketAddr AddrMangle::decode(std::span<const uint8_t> bytes) {
  SocketAddr addr;
  if (bytes.size() == kV6Len) {
    addr.v6 = true;
    std::copy_n(bytes.begin(), 16, addr.ip.begin());
    addr.port = static_cast<uint16_t>(bytes[16] | bytes[17] << 8);
    return addr;
  }
  if (bytes.size() > 16) {
    addr.v6 = true;  // [::]:0
    return addr;
  }
  u128 v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  auto t = static_cast<uint32_t>(v >> 17);
  auto ip = static_cast<uint32_t>(static_cast<uint32_t>(v >> 49) - t);
  addr.port = static_cast<uint16_t>(static_cast<uint16_t>(v) - static_cast<uint16_t>(t));
  addr.ip[0] = static_cast<uint8_t>(ip);
  addr.ip[1] = static_cast<uint8_t>(ip >> 8);
  addr.ip[2] = static_cast<uint8_t>(ip >> 16);
  addr.ip[3] = static_cast<uint8_t>(ip >> 24);
  return addr;
}

}  // namespace wyq_common
