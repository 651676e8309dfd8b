#pragma once

// Where the streams of incoming sessions go: punched, LAN, relayed and reliable-UDP
// streams all pass the signed handshake here and are then started as connections.
// The connection itself belongs to the server, which the callers hand in as a
// ConnectionHost; without one, a handshaken stream is closed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "incoming/connection_host.h"
#include "incoming/unauthenticated.h"
#include "rendezvous.wyq.h"
#include "wyq_common/error.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/stream/stream.h"

namespace incoming {

inline constexpr uint64_t HANDSHAKE_TIMEOUT = wyq_common::config::CONNECT_TIMEOUT_MS;
inline constexpr size_t PRE_AUTH_MAX_FRAME = 131072;
// After login: the largest message a controlling peer sends is a clipboard that
// carries an image and a text at their caps (64 MiB and 32 MiB) uncompressed; file
// blocks and input are far smaller. A longer frame ends that connection only.
inline constexpr size_t SESSION_MAX_FRAME = (96u << 20) + (1u << 20);
inline constexpr int32_t RELAY_PORT = wyq_common::config::RELAY_PORT;

// What the rendezvous server attached to the request; handed to the connection unchanged.
struct ControlData {
  std::optional<rendezvous::ControlPermissions> control_permissions;
  std::optional<rendezvous::ControlledContext> controlled_context;
};

// A stream that passed the handshake (or was not to be secured), ready for a connection.
struct IncomingStream {
  wyq_common::Stream stream;
  asio::ip::tcp::endpoint peer;  // canonical: IPv4-mapped addresses in IPv4 form
  ControlData control;
  bool secured = false;  // a session key is installed
  ConnId conn_id = 0;
  UnauthenticatedConnGuard guard;  // the stream's entry in the unauthenticated table
};

// Numbers the stream (by `conn_host`, else here), admits it within the
// unauthenticated limits, caps the peer's frames at PRE_AUTH_MAX_FRAME, performs
// the server side of the signed handshake when `secure` (abandoned when the entry
// is evicted), then awaits the host's connection start. Refusals and handshake
// errors are returned; the stream is closed then.
asio::awaitable<wyq_common::Result<void>> create_tcp_connection(ConnectionHostPtr conn_host, wyq_common::Stream stream,
                                                                asio::ip::tcp::endpoint peer, bool secure,
                                                                ControlData control);

// Connects to the relay server (port 21117 when none is given), introduces this
// side with RequestRelay {uuid, licence key} and runs create_tcp_connection on the
// relayed stream. Never fails to its caller: errors are logged. `ipv4` is false
// when the rendezvous server is reached over IPv6; an IPv4 relay literal is then
// addressed through the wildcard-DNS name.
// `opened` is called once the relay stream is open and introduced (or the attempt
// has failed), before the handshake.
asio::awaitable<void> create_relay_connection(ControlData control, std::string relay_server, std::string uuid,
                                              asio::ip::tcp::endpoint peer, ConnectionHostPtr conn_host, bool secure,
                                              bool ipv4, std::function<void()> opened = {});

// ---- building blocks, for the callers and tests ----

// IPv4-compatible and IPv4-mapped IPv6 addresses (not ::1) in their IPv4 form.
asio::ip::tcp::endpoint canonical_peer_addr(const asio::ip::tcp::endpoint& peer);
// The same, as the callers of this layer name it.
asio::ip::tcp::endpoint canonical_peer(const asio::ip::tcp::endpoint& peer);

// The relay address as dialled: the default port added, and an IPv4 literal
// rewritten to its wildcard-DNS name when the path is IPv6 only.
std::string relay_address(std::string_view relay_server, bool ipv4);

// The server side of the handshake on `stream`: SignedId out, PublicKey in, the
// session key installed. Returns whether a key was installed.
asio::awaitable<wyq_common::Result<bool>> secure_incoming_stream(wyq_common::Stream& stream,
                                                                 uint64_t timeout_ms = HANDSHAKE_TIMEOUT);

// The limit of the handshake's two network steps; tests shorten it.
void set_handshake_timeout_for_tests(uint64_t ms);

}  // namespace incoming
