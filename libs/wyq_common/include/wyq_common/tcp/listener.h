#pragma once

// Listening TCP sockets, optionally sharing their port with outgoing sockets.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

#include "wyq_common/error.h"

namespace wyq_common::tcp {

inline constexpr int kListenBacklog = 128;

// With `reuse`: the first resolved address, bound through bind_tcp_socket, backlog
// 128. Without: each resolved address in turn with a plain bind until one works.
asio::awaitable<Result<asio::ip::tcp::acceptor>> new_listener(std::string address, bool reuse);
asio::awaitable<Result<asio::ip::tcp::acceptor>> new_listener(asio::ip::tcp::endpoint address, bool reuse);

// new_listener with reuse.
asio::awaitable<Result<asio::ip::tcp::acceptor>> listen_reuse(std::string address);

}  // namespace wyq_common::tcp
