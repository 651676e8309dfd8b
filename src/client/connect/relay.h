#pragma once

// The relay: asking the rendezvous server to announce a relayed session to the
// peer, and joining the relay server under the session's identifier.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client/session/session_config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"

namespace client {

inline constexpr int32_t kRelayPort = wyq_common::config::RELAY_PORT;
inline constexpr uint64_t kRelayConnectTimeoutMs = 18000;

asio::awaitable<Result<wyq_common::Stream>> request_relay_via_rendezvous(std::string relay_server, std::string peer_id,
                                                                         std::string rendezvous_server,
                                                                         std::string key, std::string token,
                                                                         bool secure, ConnType conn_type);

asio::awaitable<Result<wyq_common::Stream>> connect_relay(std::string uuid, std::string relay_server,
                                                          std::string peer_id, std::string licence_key, bool ipv4,
                                                          ConnType conn_type);

// The wildcard DNS suffix of the build; empty when the build names none.
std::string_view wildcard_dns_suffix();

// The address connect_relay dials: the default port added, and a dotted IPv4 host
// turned into its wildcard DNS name when the rendezvous connection was not IPv4
// and no proxy carries the relay over WebSocket (an empty suffix rewrites nothing).
std::string relay_dial_address(std::string_view relay_server, bool ipv4, bool proxied_websocket,
                               std::string_view suffix);

}  // namespace client
