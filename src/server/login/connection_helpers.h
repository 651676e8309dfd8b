#pragma once

// Small routines of the incoming connection's start: the address whitelist and the
// check that a desktop window of the program runs.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/identity/processes.h"

namespace server {

// A desktop window runs: is_other_instance_running("", same_session), the same
// test the start-up uses for its roles.
using common::is_other_instance_running;

// The length of the run of one bits from the top; none when a one bit follows a zero.
std::optional<uint8_t> netmask_prefix_len(uint32_t mask);

// One entry of the option "whitelist" as a network; none when it does not parse.
struct IpNetwork {
  asio::ip::address base;  // masked
  uint8_t prefix = 0;
  bool contains(const asio::ip::address& ip) const;
};
std::optional<IpNetwork> parse_ip_network(std::string_view entry);
// The option's value admits `ip`: empty list, an entry "0.0.0.0", or a network
// holding it. Unparsable entries are skipped.
bool whitelist_admits(std::string_view whitelist, const asio::ip::address& ip);

}  // namespace server
