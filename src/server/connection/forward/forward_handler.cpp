// A port-forward session: the target connected at login and the channels of a
// multiplexed forward.

#include "server/connection/forward/forward_handler.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "server/login/id_whitelist.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

}  // namespace

bool ForwardHandler::start_mux(const std::optional<QueueSender>& main) {
  auto made = port_forward_mux::MuxState::make(main, state_.port_forward_target);
  state_.port_forward_mux.reset();
  if (!made) return false;
  state_.port_forward_mux = std::move(*made);
  return true;
}

asio::awaitable<std::optional<std::string>> ForwardHandler::connect_target(message::PortForward pf) {
  const auto target = normalize_port_forward_target(pf);
  state_.port_forward_target = target.address;
  // The login already turned the shortcut into its address.
  const std::string shown = target.rdp || state_.port_forward_rdp ? "RDP" : target.address;
  // The deadline cancels the connect; the time-out has its own log line.
  auto connected = co_await wyq_common::timeout(port_forward_mux::kChannelConnectDeadline.count(),
                                                port_forward_mux::connect_target(target.address));
  if (!connected) {
    if (connected.error().message == wyq_common::kDeadlineElapsed) {
      WLOG_WARN("Port forward connect timed out for {}: {}", target.address, connected.error().message);
    } else {
      WLOG_WARN("Port forward connect failed for {}: {}", target.address, connected.error().message);
    }
    co_return base::port_forward::connect_failed_message(shown);
  }
  state_.forwarding_socket.emplace(std::move(*connected));
  co_return std::nullopt;
}

asio::awaitable<bool> ForwardHandler::on_port_forward_channel(message::PortForwardChannel channel) {
  if (!state_.port_forward_mux) {
    WLOG_DEBUG("port forward channel frame on a non-multiplexed connection");
    co_return true;
  }
  auto& mux = *state_.port_forward_mux;
  const bool allowed = scoped_option_enabled("enable-tunnel", port_.permissions().control_permissions);
  auto ex = co_await asio::this_coro::executor;
  mux.handle_frame(channel, allowed, [&](port_forward_mux::ChannelStart start) {
    // A strand: the channel's reader and writer share one socket on a loop of several threads.
    asio::co_spawn(
        asio::make_strand(ex),
        port_forward_mux::run_channel(std::move(start), port_forward_mux::connection_sink(mux.main_sender())),
        asio::detached);
  });
  co_return true;
}

std::optional<asio::ip::tcp::socket> ForwardHandler::take_socket() { return std::exchange(state_.forwarding_socket, {}); }

void ForwardHandler::close_socket() {
  if (!state_.forwarding_socket) return;
  asio::error_code ignored;
  state_.forwarding_socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  state_.forwarding_socket->close(ignored);
  state_.forwarding_socket.reset();
}

}  // namespace server
