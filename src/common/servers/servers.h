#pragma once

// Server addresses and ports, and the management API address.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "wyq_common/error.h"

namespace common {

// The port of "host:port" or "[v6]:port" moved by `delta`; any other text unchanged.
std::string increase_port(std::string_view address, int32_t delta);
// The server, or the build's fall-back rendezvous server when it is empty.
std::string or_cached_server(std::string_view server);
// The management API base: the configured value, else derived from the rendezvous server.
std::string get_api_server_from(std::string_view api, std::string_view custom_rendezvous_server);
std::string get_api_server(std::string_view api, std::string_view custom_rendezvous_server);

// The domain of the public service; its API is never reached through a rendezvous connection.
inline constexpr std::string_view kPublicServiceDomain = "pellamtarnovel.net";

// True when `url`'s host is the configured API server's host (case aside; ports and
// paths are not compared) and that server is not the public service.
bool resolve_api_server_url(std::string_view url);

// The rendezvous server to contact, the further servers, and whether the first
// is one of the configured list.
struct RendezvousServerChoice {
  std::string server;
  std::vector<std::string> servers;
  bool contained = false;
};
// The rules applied to a server and its list (each list entry gets port 21116).
RendezvousServerChoice choose_rendezvous_server(std::string server, std::vector<std::string> servers);
// Asks the session server over the main channel (at most `ms` to connect and as
// long for the reply), else takes the local configuration. Never fails.
asio::awaitable<RendezvousServerChoice> get_rendezvous_server_async(uint64_t ms);
// The NAT type the session server knows (stored locally), else the local one.
asio::awaitable<int32_t> get_nat_type_async(uint64_t ms);

}  // namespace common
