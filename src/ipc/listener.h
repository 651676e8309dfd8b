#pragma once

// Taking over a channel's socket safely: directory checks, the probe for a live
// server, the bind, the socket's mode and the pid file beside it.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace ipc {

using Listener = asio::local::stream_protocol::acceptor;

asio::awaitable<wyq_common::Result<Listener>> new_listener(std::string postfix);
// True when a live server answers on the channel.
asio::awaitable<bool> probe_existing_server(std::string postfix);

}  // namespace ipc
