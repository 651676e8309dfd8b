#pragma once

// The controlling side's tasks of a tunnel: the tunnel task that owns the peer
// stream, and one task per channel opened on it. All run on the session's loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/wire/wire.h"
#include "message.wyq.h"
#include "port_forward_mux/channel_io.h"
#include "port_forward_mux/tunnel.h"
#include "wyq_common/error.h"

namespace wyq_common {
class Stream;
}

namespace port_forward_mux {

// What the tunnel task needs of the session that owns the listener.
class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // The session's answer to a delay probe (sent back unless it came from a client).
  virtual asio::awaitable<void> send_message_task(message::TestDelay delay) = 0;
  virtual void msgbox(std::string_view type, std::string_view title, std::string_view text) = 0;
};

// Read time-out of the tunnel's peer stream, per pass.
inline constexpr uint64_t TUNNEL_READ_TIMEOUT_MS = 18000;

// A new channel for a local connection: its entry in the table and its task on the
// connection's executor. Never waits; on an error the connection and bytes are dropped.
wyq_common::Result<void> open_channel(const std::shared_ptr<Tunnel>& tunnel, std::string_view host, int32_t port,
                                      asio::ip::tcp::socket local, base::wire::Bytes initial);

// Writes every queued frame to the stream and hands every received channel frame
// to the tunnel, until the peer, the stream or the listener ends it; then closes the
// tunnel and sets `state` to NoTunnel.
asio::awaitable<void> tunnel_send_loop(std::shared_ptr<wyq_common::Stream> stream,
                                       std::shared_ptr<TunnelSession> session, std::shared_ptr<Tunnel> tunnel,
                                       TunnelQueues queues, std::shared_ptr<TunnelState> state,
                                       std::shared_ptr<const ChangeSignal> listener_stop);

// Sends the channel's open frame, runs its I/O, and removes it from the table.
asio::awaitable<void> channel_task(message::PortForwardChannel open, ChannelIo io, std::shared_ptr<Tunnel> tunnel);

}  // namespace port_forward_mux
