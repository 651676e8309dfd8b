#pragma once

#include <string>
#include <vector>

namespace ipc {

// Option values whose change restarts parts of the rendezvous client.
struct NetworkOptionsSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
  bool operator==(const NetworkOptionsSnapshot&) const = default;
};

// The values as the configuration holds them now.
NetworkOptionsSnapshot snapshot_network_options();

}  // namespace ipc
