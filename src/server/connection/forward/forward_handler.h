#pragma once

// The port-forward family of a connection: the target the login named, the
// legacy forward's socket or the multiplexed forward's channels, and the peer's
// channel frames. Runs on the connection's task; the connection holds it and
// outlives it.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "server/connection/forward/port_forward_state.h"
#include "server/connection/port.h"

namespace server {

class ForwardHandler {
 public:
  explicit ForwardHandler(ConnectionPort& port) : port_(port) {}

  PortForwardState& state() { return state_; }
  const PortForwardState& state() const { return state_; }
  // The session forwards: a legacy socket, or multiplexed channels.
  bool forwarding() const { return state_.forwarding_socket || state_.port_forward_mux; }

  // Starts the channels of a multiplexed forward; false: they could not be made.
  bool start_mux(const std::optional<QueueSender>& main);
  // Connects the legacy forward's target; the refusal for the peer, or nothing.
  asio::awaitable<std::optional<std::string>> connect_target(message::PortForward pf);
  asio::awaitable<bool> on_port_forward_channel(message::PortForwardChannel channel);
  // The legacy forward's socket, taken for the relay; none: nothing to relay.
  std::optional<asio::ip::tcp::socket> take_socket();
  // Shuts the legacy forward's socket down, if there is one.
  void close_socket();

 private:
  ConnectionPort& port_;
  PortForwardState state_;
};

}  // namespace server
