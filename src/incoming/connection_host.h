#pragma once

// What the incoming streams need of the server that runs their sessions: it
// numbers each stream and runs a connection on it once the handshake is done.
// The composition root hands one to the listeners and the mediators; without one
// (nullptr) a stream is numbered here and closed after its handshake.

#include <memory>

#include <asio/awaitable.hpp>

#include "incoming/unauthenticated.h"
#include "wyq_common/error.h"

namespace incoming {

struct IncomingStream;

// Called from every thread of the runtime at once.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // The server's own number for the next incoming stream.
  virtual ConnId next_connection_id() = 0;
  // Runs the connection on the stream until the session ends, on the session's strand.
  virtual asio::awaitable<wyq_common::Result<void>> start_connection(IncomingStream stream) = 0;
};

using ConnectionHostPtr = std::shared_ptr<ConnectionHost>;

}  // namespace incoming
