#pragma once

// Opening WebSocket connections to the rendezvous and relay servers: the
// upgrade request, the connection directly or through the proxy, and the chain
// of TLS back ends and certificate policies.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/config/config.h"
#include "wyq_common/tls/tls.h"
#include "wyq_common/transport/transport.h"

namespace wyq_common::websocket {

struct Request {
  bool tls = false;          // "wss"
  std::string host;          // as the URL parser writes it; IPv6 in brackets
  uint16_t port = 0;         // the URL's, else 80 / 443
  std::string host_header;   // the authority without user information
  std::string path;          // path and query, "/" at least
  std::string key;           // Base64 of 16 random bytes
  std::string text;          // the whole request head
};

// The opening handshake request of RFC 6455 for `url`, with a fresh key and
// exactly Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key.
Result<Request> build_request(std::string_view url);

// The value the server must answer in Sec-WebSocket-Accept.
std::string accept_key(std::string_view key);

// A connection after the opening handshake; `leftover` holds bytes the server
// sent right behind its answer.
struct Connection {
  std::unique_ptr<ByteTransport> transport;
  TcpEndpoint local_addr;
  std::vector<uint8_t> leftover;
};

// Accept invalid certificates: yes, no, or undecided (none).
using AcceptInvalid = std::optional<bool>;

// One attempt and, when it fails, the rest of the fall-back chain.
asio::awaitable<Result<Connection>> connect(std::string url, std::optional<config::Socks5Server> proxy,
                                            std::optional<TcpEndpoint> local_addr, uint64_t timeout_ms,
                                            tls::TlsType tls_type, bool tls_type_cached,
                                            AcceptInvalid accept_invalid_certs,
                                            AcceptInvalid accept_invalid_certs_initial);

}  // namespace wyq_common::websocket
