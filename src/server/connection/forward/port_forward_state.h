#pragma once

// A port-forward connection: the target the login named and the forwarded socket.

#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "server/connection/forward/port_forward_mux.h"

namespace server {

struct PortForwardState {
  std::string port_forward_target;  // "host:port" of a port-forward login
  bool port_forward_rdp = false;    // the login named the remote-desktop shortcut
  std::shared_ptr<port_forward_mux::MuxState> port_forward_mux;
  std::optional<asio::ip::tcp::socket> forwarding_socket;
};

}  // namespace server
