// Server addresses derived from each other: neighbouring ports of the rendezvous
// server and the management API address.

#include <limits>

#include <fmt/format.h>

#include "common/servers/servers.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"

#ifndef PT_DEFAULT_API_SERVER
#define PT_DEFAULT_API_SERVER "https://admin.pellamtarnovel.net"
#endif

namespace common {
namespace {

constexpr int32_t kApiPort = wyq_common::config::API_PORT;

}  // namespace

std::string increase_port(std::string_view address, int32_t delta) {
  auto parts = wyq_common::websocket::split_host_port(address);
  if (!parts) return std::string(address);
  const int64_t port = int64_t{parts->second} + delta;
  // A sum beyond 32 bits names no port; the address stays as it is.
  if (port > std::numeric_limits<int32_t>::max() || port < std::numeric_limits<int32_t>::min()) {
    return std::string(address);
  }
  return fmt::format("{}:{}", parts->first, port);
}

std::string or_cached_server(std::string_view server) {
  if (!server.empty()) return std::string(server);
  return wyq_common::config::FALLBACK_RENDEZVOUS_SERVER().get();
}

std::string get_api_server_from(std::string_view api, std::string_view custom_rendezvous_server) {
  if (!api.empty()) return std::string(api);
  std::string server = or_cached_server(custom_rendezvous_server);
  if (server.empty()) return PT_DEFAULT_API_SERVER;
  // The API listens two ports below the rendezvous server.
  std::string moved = increase_port(server, -2);
  if (moved != server) return fmt::format("http://{}", moved);
  if (wyq_common::websocket::is_ipv6_literal(server) && !server.starts_with('[')) {
    server = fmt::format("[{}]", server);
  }
  return fmt::format("http://{}:{}", server, kApiPort);
}

}  // namespace common
