#pragma once

// This host's public IPv6 address for IPv6 hole punching: a local route probe
// at once, a STUN query in the background, one process-wide cache, at most one
// refresh per 60 seconds.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyq_common/error.h"

namespace common {

struct PublicIpv6Cache {
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::optional<asio::ip::udp::endpoint> addr;  // port 0
};

// The built-in public STUN servers ("host:port").
const std::vector<std::string>& default_stun_servers();

struct Ipv6DiscoverySettings {
  std::vector<std::string> stun_servers = default_stun_servers();
  // Any globally routed IPv6 address; connecting a UDP socket sends nothing.
  asio::ip::udp::endpoint probe_target{asio::ip::make_address_v6("2001:4860:4860::8888"), 53};
  std::chrono::milliseconds race_limit{5000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Replaces the process-wide settings (tests point them at local fixtures).
void set_ipv6_discovery_settings(Ipv6DiscoverySettings settings);
// Forgets the cached address and the last refresh.
void reset_public_ipv6_cache();

std::optional<asio::ip::udp::endpoint> cached_public_ipv6();
void store_public_ipv6(asio::ip::udp::endpoint addr);

// Whether an address is in 2000::/3 (and neither unspecified nor loopback).
bool is_global_unicast_v6(const asio::ip::address& addr);

// The background STUN task; dropping the handle detaches it. Made with the
// query's strand: finish() and wait() take turns there.
class StunTask {
 public:
  explicit StunTask(const asio::any_io_executor& ex);
  asio::awaitable<void> wait();
  bool done() const { return done_; }
  void finish();

 private:
  asio::awaitable<void> wait_in_turn();
  asio::steady_timer event_;
  bool done_ = false;
};
using StunTaskHandle = std::shared_ptr<StunTask>;

// One refresh; nothing when the last one began less than 60 seconds ago.
asio::awaitable<StunTaskHandle> get_public_ipv6();
// A refresh on a loop of its own, waiting for its STUN task.
void get_public_ipv6_blocking();
// The STUN race over the configured servers, storing the first answer.
asio::awaitable<void> stun_ipv6_query();
// One server: its mapped IPv6 address and the server text.
asio::awaitable<wyq_common::Result<std::pair<asio::ip::udp::endpoint, std::string>>> stun_query_ipv6(std::string server);

using Ipv6PunchSocket = std::shared_ptr<asio::ip::udp::socket>;

// The socket and its AddrMangle-encoded local address; (nothing, empty) when no
// public IPv6 address is cached or binding fails. Starts no refresh.
asio::awaitable<std::pair<Ipv6PunchSocket, std::vector<uint8_t>>> bind_ipv6_udp_socket(
    std::string_view log_target = "libtarnovel::common");

}  // namespace common
