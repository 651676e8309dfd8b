// The two tasks of an open channel and the end of the channel.

#include "port_forward_mux/channel_io.h"

namespace port_forward_mux {

std::string_view to_string(ChannelExit exit) {
  switch (exit) {
    case ChannelExit::LocalEof: return "LocalEof";
    case ChannelExit::PeerClosed: return "PeerClosed";
    case ChannelExit::Violation: return "Violation";
    case ChannelExit::Cancelled: return "Cancelled";
    case ChannelExit::TunnelGone: return "TunnelGone";
  }
  return "Cancelled";
}

asio::awaitable<ChannelExit> read_local(const ChannelIo&, std::shared_ptr<const ChangeSignal>) {
  co_return ChannelExit::Cancelled;
}

asio::awaitable<ChannelExit> write_local(ChannelIo&, std::shared_ptr<const ChangeSignal>) {
  co_return ChannelExit::Cancelled;
}

asio::awaitable<void> run_channel_io(ChannelIo) { co_return; }

}  // namespace port_forward_mux
