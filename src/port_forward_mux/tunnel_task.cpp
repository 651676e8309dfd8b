// The controlling side's tunnel task and channel tasks.

#include "port_forward_mux/tunnel_task.h"

#include "port_forward_mux/channel_io.h"
#include "wyq_common/stream/stream.h"

namespace port_forward_mux {

wyq_common::Result<void> open_channel(const std::shared_ptr<Tunnel>&, std::string_view, int32_t, asio::ip::tcp::socket,
                                      base::wire::Bytes) {
  return wyq_common::make_error("port forward tunnel is gone");
}

asio::awaitable<void> tunnel_send_loop(std::shared_ptr<wyq_common::Stream>, std::shared_ptr<TunnelSession>,
                                       std::shared_ptr<Tunnel>, TunnelQueues, std::shared_ptr<TunnelState>,
                                       std::shared_ptr<const ChangeSignal>) {
  co_return;
}

asio::awaitable<void> channel_task(message::PortForwardChannel, ChannelIo, std::shared_ptr<Tunnel>) { co_return; }

}  // namespace port_forward_mux
