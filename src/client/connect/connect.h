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

#include "client/connect/handshake.h"
#include "client/connect/udp_punch.h"
#include "client/connect/webrtc_leg.h"
#include "client/session/session.h"
#include "client/session/session_config.h"
#include "common/rendezvous/public_ipv6.h"
#include "wyq_common/error.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/stream/stream.h"

namespace client {

// The result of a successful attempt.
struct ConnectionRecord {
  explicit ConnectionRecord(wyq_common::Stream s, std::shared_ptr<kcp_stream::Endpoint> endpoint = nullptr)
      : kcp(std::move(endpoint)), stream(std::move(s)) {}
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

// What one rendezvous attempt owns besides the session. The TCP-only copy of the
// attempt has no stop signal and no sockets.
struct RendezvousInputs {
  // Fired, or dropped with the last copy, when the NAT test is no longer needed.
  std::shared_ptr<StopSender> nat_test_stop;
  std::string peer_id;
  std::string key;
  std::string token;
  std::string server;
  std::vector<std::string> other_servers;
  // The server came from other_server or the local service: no server test.
  bool server_flag = false;
  UdpSocket udp;
  std::shared_ptr<PortCell> udp_port;
  common::Ipv6PunchSocket ipv6;
  std::vector<uint8_t> ipv6_addr;
  // The offering stream; closed with the last copy unless the session took it.
  std::shared_ptr<OfferOwner> webrtc;
  ConnType conn_type = ConnType::DefaultConn;
};

class Client {
 public:
  static asio::awaitable<Result<ConnectionRecord>> start(std::string peer, std::string key, std::string token,
                                                         ConnType conn_type, client::session::Session session);
  static asio::awaitable<Result<ConnectionRecord>> connect_any(std::string peer, std::string key, std::string token,
                                                               ConnType conn_type,
                                                               client::session::Session session);
  static asio::awaitable<Result<ConnectionRecord>> connect_via_rendezvous(RendezvousInputs in,
                                                                          client::session::Session session);
};

// Loads the peer file afresh, stores `value` as its direct_failures and keeps the
// stored copy as the session's. Called with the write lock held.
void set_direct_failure(SessionConfig& cfg, uint32_t value);

// After a punched connection: the peer's direct_failures becomes 0 (direct) or 1
// (relayed) when it disagrees, unless the relay was requested.
void record_direct_outcome(SessionConfigCell& cell, bool direct);

// All at once; the first success wins, otherwise the error of the last to fail.
asio::awaitable<Result<ConnectionRecord>> run_first_success(std::vector<Attempt> attempts);

// The first direct result wins; a relayed one is held for `delay_ms` in case a
// direct one follows.
asio::awaitable<Result<ConnectionRecord>> race_webrtc_with_fallback(std::vector<Attempt> fallbacks, Attempt webrtc,
                                                                    uint64_t delay_ms);

// True: go on unencrypted. Reads `commands` until the user decides.
asio::awaitable<bool> warn_insecure_connection(const client::session::Session& session,
                                               client::session::CommandReceiver& commands);

bool webrtc_enabled();
bool udp_punch_enabled();
bool ipv6_punch_enabled();
bool punch_options();
uint64_t relay_fallback_delay();

// An IP address (with or without port) or host:port: dialled directly.
bool is_direct_target(std::string_view peer);
// A host name (dot-separated labels, a final label of letters and hyphens) with a port.
bool is_host_with_port(std::string_view peer);

// "Failed…" texts gain ": Please try later"; any other text is kept.
std::string with_retry_hint(std::string text);

// The relay-fall-back delay for an option text (seconds), 2500 ms when unusable.
uint64_t parse_relay_fallback_delay(std::string_view text);

}  // namespace client
