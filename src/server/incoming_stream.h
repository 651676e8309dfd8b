#pragma once

// Where every accepted, punched or relayed stream of the controlled side goes.
//
// The server core (secure handshake, connection objects) plugs in with
// set_incoming_stream_sink; until it does, streams are refused and closed. The
// listeners and punch handlers call create_tcp_connection and never see the sink.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "rendezvous.wyq.h"
#include "wyq_common/error.h"
#include "wyq_common/lib.h"
#include "wyq_common/stream.h"

namespace server {

// The server record; defined by the server core. Callers only pass the handle on.
struct Server;
using ServerPtr = std::shared_ptr<Server>;

// One stream to hand to the server's secure handshake.
struct IncomingStream {
  wyq_common::Stream stream;
  wyq_common::SocketAddr peer;
  // Whether the handshake is to secure it (every rendezvous-side caller passes true).
  bool secure = true;
  // The rendezvous request's control data, unchanged; absent for direct access.
  std::optional<rendezvous::ControlPermissions> control_permissions;
  std::optional<rendezvous::ControlledContext> controlled_context;
};

// Owns the stream from the call on; returns when the connection ended, or with
// the reason the stream was refused or failed.
using IncomingStreamSink =
    std::function<asio::awaitable<wyq_common::Result<void>>(ServerPtr server, IncomingStream incoming)>;

// Replaces the process-wide sink; an empty function restores the refusing default.
void set_incoming_stream_sink(IncomingStreamSink sink);

// The error of the default sink.
inline constexpr const char* kNoServerCore = "no server core takes incoming streams";

asio::awaitable<wyq_common::Result<void>> create_tcp_connection(
    ServerPtr server, wyq_common::Stream stream, wyq_common::SocketAddr peer, bool secure,
    std::optional<rendezvous::ControlPermissions> control_permissions = std::nullopt,
    std::optional<rendezvous::ControlledContext> controlled_context = std::nullopt);

}  // namespace server
