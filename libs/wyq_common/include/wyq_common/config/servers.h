#pragma once

// Server addresses: the rendezvous server choice with its latency table, and the
// address texts of rendezvous and relay endpoints (host and port, WebSocket URLs).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/slot.h"

namespace wyq_common::config {

// The port of a rendezvous server that names none.
inline constexpr int32_t RENDEZVOUS_PORT = 21116;
// The management API port; the relay server's port follows the rendezvous port,
// and the direct-access listener's follows the relay's.
inline constexpr int32_t API_PORT = RENDEZVOUS_PORT - 2;
inline constexpr int32_t RELAY_PORT = RENDEZVOUS_PORT + 1;
inline constexpr int32_t DIRECT_ACCESS_PORT = RENDEZVOUS_PORT + 2;
// How long a connection to a server, its key exchange or a punch may take.
inline constexpr uint64_t CONNECT_TIMEOUT_MS = 18000;

// Used when nothing is configured; never empty.
const std::vector<std::string>& BUILTIN_RENDEZVOUS_SERVERS();

// A process-wide server text behind a reader-writer lock, empty at first.
using ServerText = channel::Slot<std::string, std::shared_mutex>;
// Set by the server federation while the device is registered away from home.
ServerText& FORCED_RENDEZVOUS_SERVER();
// The server a build may name for an empty custom server setting; nothing in the
// store writes it, and the rendezvous server choice does not read it.
ServerText& FALLBACK_RENDEZVOUS_SERVER();

// Server text (as reported) to latency in microseconds; 0 or below: not measured.
using ServerLatencies = channel::Slot<std::map<std::string, int64_t>>;
ServerLatencies& SERVER_LATENCIES();

// The pieces of a comma-separated list that contain a ".", in order and untrimmed.
std::vector<std::string> filter_dotted_servers(std::string_view list);

// The server with the smallest positive latency; among equals the first in map order.
std::optional<std::string> fastest_server(const std::map<std::string, int64_t>& latencies);

}  // namespace wyq_common::config

namespace wyq_common::websocket {

// The WebSocket URL of a rendezvous or relay endpoint when "allow-websocket" is "Y";
// otherwise, and for every text it cannot map, the endpoint unchanged.
std::string ws_endpoint_for(std::string_view endpoint);

// Host and port of "host:port" or "[v6]:port" (the host keeps its brackets); none for a
// bare IPv6 address, a text with no or several ":", or a port that is not above 0.
std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text);

// A bare IPv6 address of hexadecimal groups joined by ":" or "::", or one in brackets
// followed by ":" and a port.
bool is_ipv6_literal(std::string_view text);

// Four dotted decimal octets of 0 to 255, optionally followed by ":" and digits.
bool is_ipv4_literal(std::string_view text);

// A decimal signed 32-bit number: an optional "+" or "-", then digits, nothing else.
std::optional<int32_t> parse_i32(std::string_view text);

}  // namespace wyq_common::websocket
