#pragma once

// Address look-ups and UDP sockets for the connection code. Everything here runs
// on the caller's Asio executor, which must not run handlers concurrently (an
// io_context run by one thread, or a strand).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::socket_client {

// A public wildcard-DNS domain: "a.b.c.d.<domain>" resolves to a.b.c.d, so a
// resolver that synthesises IPv6 answers maps an IPv4 target to IPv6.
inline constexpr std::string_view kWildcardDnsDomain = "sslip.io";

// The host name looked up for `v4`: its dotted form, a dot and the domain.
std::string wildcard_dns_host(const asio::ip::address_v4& v4);

// The first IPv6 address of a look-up answer with `port`, or
// "Failed to get ipv6 from <domain>".
Result<asio::ip::tcp::endpoint> first_ipv6(const std::vector<asio::ip::tcp::endpoint>& answer, uint16_t port);

// Splits "host:port" or "[v6]:port" into host and numeric port text.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view target);

// Every address of a target text, through the system resolver. On cancellation
// it returns at once, without waiting for a look-up that hangs.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookup_host(std::string target);

// Maps an IPv4 target to IPv6 through the wildcard-DNS name.
asio::awaitable<Result<asio::ip::tcp::endpoint>> query_ipv6_via_dns(asio::ip::tcp::endpoint v4);
asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_ipv6_via_dns(asio::ip::tcp::endpoint v4);

using UdpFor = std::pair<std::shared_ptr<asio::ip::udp::socket>, asio::ip::udp::endpoint>;

// A UDP socket bound to the unspecified address of the target's family (system
// port) and the target's first address; the look-up is bounded to 1000 ms.
asio::awaitable<Result<UdpFor>> new_udp_for(std::string target);

// The address of the target that accepts TCP within 1000 ms, else the first
// address of its look-up.
asio::awaitable<Result<asio::ip::tcp::endpoint>> probe_target_addr(std::string target);

}  // namespace wyq_common::socket_client
