#pragma once

// The legacy port forward once the login is done: the session's stream carries
// raw bytes, and the relay copies them between it and the forwarded socket until
// either side ends, the manager or the web console closes the session, or an hour
// passes without a byte. Runs on the connection's task.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/mailbox.h"
#include "server/connection/port.h"

namespace wyq_common {
class PeerRead;
}

namespace server {

// What the relay uses of its connection.
struct RelayLinks {
  wyq_common::Stream& stream;
  std::shared_ptr<ConnWaker> waker;
  channel::MailboxReceiver<ipc::Data>& from_cm;
  wyq_common::PeerRead& peer_read;
  // Starts the one read of the peer that may be in flight.
  std::function<void()> request_peer_read;
  ConnId id = 0;
};

// Relays until either side ends; the error, if any. The socket is shut down at the end.
asio::awaitable<std::optional<std::string>> run_port_forward_relay(asio::ip::tcp::socket socket, RelayLinks links);

}  // namespace server
