#pragma once

// The road from a peer identity to a peer stream: direct dialling of addresses,
// the rendezvous request, the transport race with its relay fall-back, and the
// prompt for a session that could not be encrypted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/handshake.h"
#include "client/session_config.h"
#include "ui_session_interface/session.h"
#include "wyq_common/error.h"
#include "wyq_common/kcp_stream.h"
#include "wyq_common/stream.h"

namespace client {

// The result of a successful attempt.
struct ConnectionRecord {
  // Kept with a reliable-UDP stream: the session loop reads its idle time.
  std::shared_ptr<kcp_stream::Endpoint> kcp;
  wyq_common::Stream stream;
  std::optional<SignPublicKey> peer_key;
  bool direct = false;
  const char* transport = "TCP";  // "TCP", "UDP", "IPv6", "WebRTC", "Relay", "WebSocket"
  int32_t feedback = 0;
  std::string rendezvous_server;
  bool record_direct_failure = false;
};

using Attempt = std::function<asio::awaitable<Result<ConnectionRecord>>()>;

class Client {
 public:
  static asio::awaitable<Result<ConnectionRecord>> start(std::string peer, std::string key, std::string token,
                                                         ConnType conn_type, ui_session_interface::Session session);
  static asio::awaitable<Result<ConnectionRecord>> connect_any(std::string peer, std::string key, std::string token,
                                                               ConnType conn_type,
                                                               ui_session_interface::Session session);
};

// The first direct result wins; a relayed one is held for `delay_ms` in case a
// direct one follows.
asio::awaitable<Result<ConnectionRecord>> race_webrtc_with_fallback(std::vector<Attempt> fallbacks, Attempt webrtc,
                                                                    uint64_t delay_ms);

// True: go on unencrypted. Reads `commands` until the user decides.
asio::awaitable<bool> warn_insecure_connection(const ui_session_interface::Session& session,
                                               ui_session_interface::CommandReceiver& commands);

bool webrtc_enabled();
bool udp_punch_enabled();
bool ipv6_punch_enabled();
bool punch_options();
uint64_t relay_fallback_delay();

// An IP address (with or without port) or host:port: dialled directly.
bool is_direct_target(std::string_view peer);

}  // namespace client
