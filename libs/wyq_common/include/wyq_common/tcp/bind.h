#pragma once

// Outgoing and listening TCP sockets that may share a local address and port with
// other sockets of the process (hole punching connects from the rendezvous
// connection's own port).

#include <asio/ip/tcp.hpp>

#include <expected>
#include <system_error>

namespace wyq_common::tcp {

// A bound, unconnected, non-blocking, close-on-exec socket with SO_REUSEPORT and
// SO_REUSEADDR set (failures of those two ignored).
std::expected<asio::ip::tcp::socket, std::error_code> bind_tcp_socket(const asio::any_io_executor& ex,
                                                                      const asio::ip::tcp::endpoint& local);

}  // namespace wyq_common::tcp
