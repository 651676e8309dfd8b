#include "net_helpers/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace net_helpers {

namespace {

std::optional<asio::ip::address> to_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

Interface& entry_for(std::vector<Interface>& out, const char* name) {
  auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
  if (it != out.end()) return *it;
  out.push_back(Interface{name, {}, std::nullopt});
  return out.back();
}

asio::ip::address unscoped(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return asio::ip::address_v6(v6.to_bytes());
  }
  return a;
}

bool same_subnet(const asio::ip::address& a, const InterfaceAddr& iface) {
  const auto own = unscoped(iface.addr);
  if (a.is_v4() != own.is_v4() || iface.netmask.is_v4() != own.is_v4()) return false;
  if (a.is_v4()) {
    const uint32_t mask = iface.netmask.to_v4().to_uint();
    return (a.to_v4().to_uint() & mask) == (own.to_v4().to_uint() & mask);
  }
  const auto x = a.to_v6().to_bytes(), y = own.to_v6().to_bytes(), m = iface.netmask.to_v6().to_bytes();
  for (size_t i = 0; i < 16; ++i) {
    if ((x[i] & m[i]) != (y[i] & m[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<Interface> list_interfaces() {
  std::vector<Interface> out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      sockaddr_ll ll{};
      std::memcpy(&ll, it->ifa_addr, sizeof ll);
      Interface& iface = entry_for(out, it->ifa_name);
      if (ll.sll_halen == 6 && (it->ifa_flags & IFF_LOOPBACK) == 0) {
        std::array<uint8_t, 6> mac{};
        std::memcpy(mac.data(), ll.sll_addr, 6);
        // An all-zero hardware address is what the kernel shows for devices without one.
        if (std::any_of(mac.begin(), mac.end(), [](uint8_t b) { return b != 0; })) iface.mac = mac;
      }
      continue;
    }
    auto addr = to_address(it->ifa_addr);
    if (!addr) continue;
    auto mask = to_address(it->ifa_netmask);
    if (!mask || mask->is_v4() != addr->is_v4()) {
      mask = addr->is_v4() ? asio::ip::address(asio::ip::address_v4(0xffffffffu))
                           : asio::ip::address(asio::ip::make_address_v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
    }
    entry_for(out, it->ifa_name).addrs.push_back(InterfaceAddr{*addr, *mask});
  }
  ::freeifaddrs(head);
  return out;
}

bool in_local_subnet(const asio::ip::address& addr, const std::vector<Interface>& interfaces) {
  const auto a = unscoped(addr);
  for (const auto& iface : interfaces) {
    for (const auto& ia : iface.addrs) {
      if (same_subnet(a, ia)) return true;
    }
  }
  return false;
}

std::string format_mac(const std::array<uint8_t, 6>& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string mac_for_local_addr(const asio::ip::address& local, const std::vector<Interface>& interfaces) {
  const auto want = unscoped(local);
  for (const auto& iface : interfaces) {
    if (!iface.mac) continue;
    for (const auto& ia : iface.addrs) {
      if (unscoped(ia.addr) == want) return format_mac(*iface.mac);
    }
  }
  return {};
}

}  // namespace net_helpers
