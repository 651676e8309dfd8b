#pragma once

// The I/O of one open channel, on either end of a tunnel: a reader that sends the
// local connection's bytes to the peer within the send window, and a writer that
// writes the peer's payloads to the local connection and returns window. When
// either ends, the other is stopped and the whole channel ends.
//
// Both tasks run on the executor that runs run_channel_io (a strand where the loop
// has several threads); they share the windows, each behind its own lock.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/wire/wire.h"
#include "port_forward_mux/tunnel.h"

namespace port_forward_mux {

// How one task of a channel's I/O ended.
enum class ChannelExit { LocalEof, PeerClosed, Violation, Cancelled, TunnelGone };
std::string_view to_string(ChannelExit exit);

// Most bytes one data frame carries.
inline constexpr uint32_t MAX_DATA_FRAME = 65536;

struct ChannelIo {
  uint32_t channel_id = 0;
  // The local connection; the reader and the writer each use one direction.
  std::shared_ptr<asio::ip::tcp::socket> local;
  // Sent to the peer before anything read from the local connection.
  base::wire::Bytes initial;
  // Written to the local connection before any command.
  std::vector<base::wire::Bytes> early;
  std::shared_ptr<SendWindow> send;
  std::shared_ptr<RecvWindow> recv;
  CommandReceiver commands;
  TunnelSender sink;
  std::shared_ptr<const ChangeSignal> tunnel_closed;
};

// Runs the channel until it has ended, then tells the peer when that is due.
asio::awaitable<void> run_channel_io(ChannelIo io);

// The two tasks of run_channel_io; `stop` is the signal both race. Whoever sets it
// also cancels the local socket's operations, on the tasks' executor.
// Local connection to tunnel.
asio::awaitable<ChannelExit> read_local(const ChannelIo& io, std::shared_ptr<const ChangeSignal> stop);
// Tunnel to local connection; shuts down the local sending direction when it ends.
asio::awaitable<ChannelExit> write_local(ChannelIo& io, std::shared_ptr<const ChangeSignal> stop);

}  // namespace port_forward_mux
