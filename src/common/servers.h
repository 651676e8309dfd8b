#pragma once

// Server addresses and ports, and the management API address.

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace common
