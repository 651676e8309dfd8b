#pragma once

// The machine's network interfaces with their addresses, netmasks and MAC
// addresses, and the local-subnet test built on them.

#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace net_helpers {

struct InterfaceAddr {
  asio::ip::address addr;
  asio::ip::address netmask;  // same family as addr; all ones when the system gave none
};

struct Interface {
  std::string name;
  std::vector<InterfaceAddr> addrs;
  // Absent for interfaces without a hardware address (loopback, tunnels).
  std::optional<std::array<uint8_t, 6>> mac;
};

// In the order the system lists them; empty when listing fails.
std::vector<Interface> list_interfaces();

// Whether `addr` lies in the subnet of one of the interfaces' addresses (IPv4-mapped
// IPv6 addresses count as IPv4).
bool in_local_subnet(const asio::ip::address& addr, const std::vector<Interface>& interfaces);

// The MAC of the first interface holding exactly `local` and having a MAC, as
// "aa:bb:cc:dd:ee:ff"; empty when none qualifies.
std::string mac_for_local_addr(const asio::ip::address& local, const std::vector<Interface>& interfaces);

std::string format_mac(const std::array<uint8_t, 6>& mac);

}  // namespace net_helpers
