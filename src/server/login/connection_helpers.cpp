// Small routines of the incoming connection's start.

#include "server/login/connection_helpers.h"

#include <array>
#include <algorithm>
#include <bit>
#include <string>

namespace server {
namespace {

// Decimal digits only, at most three, no sign.
std::optional<unsigned> parse_small_number(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

struct Octets {
  uint32_t value = 0;  // the given octets, the missing ones 0
  unsigned count = 0;
};

// One to four dotted octets 0-255, each without leading zeros.
std::optional<Octets> parse_octets(std::string_view s) {
  Octets out;
  size_t pos = 0;
  for (;;) {
    const size_t dot = s.find('.', pos);
    const std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    auto n = parse_small_number(part);
    if (!n || *n > 255 || (part.size() > 1 && part[0] == '0') || out.count == 4) return std::nullopt;
    out.value |= *n << (8 * (3 - out.count));
    ++out.count;
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

uint32_t v4_mask(uint8_t prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

asio::ip::address_v6::bytes_type v6_masked(asio::ip::address_v6::bytes_type bytes, uint8_t prefix) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int bits = std::clamp(static_cast<int>(prefix) - static_cast<int>(8 * i), 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xff00 >> bits);
  }
  return bytes;
}

std::optional<IpNetwork> parse_v4_network(std::string_view addr, std::optional<std::string_view> suffix) {
  auto octets = parse_octets(addr);
  if (!octets) return std::nullopt;
  uint8_t prefix = static_cast<uint8_t>(8 * octets->count);
  if (suffix) {
    if (suffix->find('.') != std::string_view::npos) {
      auto mask = parse_octets(*suffix);
      if (!mask || mask->count != 4) return std::nullopt;
      auto len = netmask_prefix_len(mask->value);
      if (!len) return std::nullopt;
      prefix = *len;
    } else {
      auto len = parse_small_number(*suffix);
      if (!len || *len > 32) return std::nullopt;
      prefix = static_cast<uint8_t>(*len);
    }
  }
  return IpNetwork{asio::ip::address_v4(octets->value & v4_mask(prefix)), prefix};
}

std::optional<IpNetwork> parse_v6_network(std::string_view addr, std::optional<std::string_view> suffix) {
  // A scope belongs to one host's interfaces, not to a network.
  if (addr.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const auto v6 = asio::ip::make_address_v6(std::string(addr), ec);
  if (ec) return std::nullopt;
  uint8_t prefix = 128;
  if (suffix) {
    auto len = parse_small_number(*suffix);
    if (!len || *len > 128) return std::nullopt;
    prefix = static_cast<uint8_t>(*len);
  }
  return IpNetwork{asio::ip::address_v6(v6_masked(v6.to_bytes(), prefix)), prefix};
}

}  // namespace

std::optional<uint8_t> netmask_prefix_len(uint32_t mask) {
  const int ones = std::countl_one(mask);
  if (ones < 32 && (mask << ones) != 0) return std::nullopt;
  return static_cast<uint8_t>(ones);
}

bool IpNetwork::contains(const asio::ip::address& ip) const {
  if (base.is_v4() && ip.is_v4()) return (ip.to_v4().to_uint() & v4_mask(prefix)) == base.to_v4().to_uint();
  if (base.is_v6() && ip.is_v6()) return v6_masked(ip.to_v6().to_bytes(), prefix) == base.to_v6().to_bytes();
  return false;
}

std::optional<IpNetwork> parse_ip_network(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string_view addr = entry.substr(0, slash);
  std::optional<std::string_view> suffix;
  if (slash != std::string_view::npos) suffix = entry.substr(slash + 1);
  if (addr.find(':') != std::string_view::npos) return parse_v6_network(addr, suffix);
  return parse_v4_network(addr, suffix);
}

bool whitelist_admits(std::string_view whitelist, const asio::ip::address& ip) {
  bool any = false;
  size_t pos = 0;
  for (;;) {
    const size_t comma = whitelist.find(',', pos);
    const std::string_view entry =
        whitelist.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!entry.empty()) {
      any = true;
      if (entry == "0.0.0.0") return true;
      if (auto net = parse_ip_network(entry); net && net->contains(ip)) return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return !any;
}

}  // namespace server
