#pragma once

// The local end of a port forward: a listener on 127.0.0.1 whose accepted
// connections each log in to the peer on a connection of their own and then
// copy raw bytes, or travel as channels of one multiplexed tunnel.
//
// Everything here runs on the session thread's single-threaded loop: the accept
// loop, each login attempt (inline in the accept loop, so that one attempt runs at
// a time), and the tasks of the forwarded connections, which outlive the listener.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "channel/loop_waker.h"
#include "client/session/session.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"

namespace client::port_forward {

using wyq_common::Result;
using Waker = channel::LoopWaker<asio::steady_timer>;

// No peer frame for this long during a login ends the attempt with "Timeout".
inline constexpr uint64_t kLoginFrameLimitMs = 18000;
// Local bytes held while the peer logs in; reading pauses once they reach it.
inline constexpr size_t kPendingLocalLimit = 262144;
inline constexpr size_t kLocalBuffer = 8192;

// An accepted local connection with at most one read in flight, whose result waits
// until its owner takes it. Dropping it closes the socket, which also ends the read.
class LocalConnection {
 public:
  // One read's result: bytes, or (empty with `ended`) the end of the connection or
  // a read error.
  struct Item {
    std::vector<uint8_t> bytes;
    bool ended = false;
  };

  explicit LocalConnection(asio::ip::tcp::socket socket);
  LocalConnection(LocalConnection&&) noexcept = default;
  LocalConnection& operator=(LocalConnection&&) noexcept = default;
  ~LocalConnection();

  // Starts a read unless one is in flight or an item waits; its end wakes `waker`.
  void request(const std::shared_ptr<Waker>& waker);
  std::optional<Item> take();
  bool in_flight() const;
  // Writes all of `bytes`.
  asio::awaitable<Result<void>> write(std::vector<uint8_t> bytes);
  // Ends the read in flight and hands over the socket with the bytes that read
  // brought, if any. The connection is empty afterwards.
  asio::awaitable<std::pair<asio::ip::tcp::socket, std::vector<uint8_t>>> release(std::shared_ptr<Waker> waker);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Copies bytes both ways until either side ends: each local read becomes one raw
// frame to the peer, each peer frame is written to the local client. The caller
// drops both connections afterwards; there is no half-close.
asio::awaitable<void> new_connection(LocalConnection local, std::shared_ptr<wyq_common::Stream> peer);

// Binds 127.0.0.1:`local_port` (0: a port the system chooses, and the RDP
// shortcut) and forwards every accepted connection to `remote_host`:`remote_port`
// on the peer. Returns when the listener cannot be set up (its error), or with
// success on the close command, or when the user declines an insecure connection.
asio::awaitable<Result<void>> listen(std::string peer_id, client::session::Session session, int32_t local_port,
                                     std::string remote_host, int32_t remote_port,
                                     client::session::CommandReceiver commands, std::string key, std::string token);

}  // namespace client::port_forward
