// The signed handshake of incoming streams, the relay connection, and the hand-over
// of each stream to the server's connection start.

#include "incoming/incoming.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/rendezvous/secure_tcp.h"
#include "handshake.wyq.h"
#include "incoming/conn_clock.h"
#include "incoming/peer_limits.h"
#include "message.wyq.h"
#include "wyq_common/config/config.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"

namespace incoming {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server";
// WebRTC channels protect themselves; only version 0 applies there.
constexpr uint32_t kOfferedKxVersion = 1;
constexpr uint32_t kOfferedKxVersionWebRtc = 0;

std::atomic<uint64_t>& handshake_timeout() {
  static std::atomic<uint64_t> ms{HANDSHAKE_TIMEOUT};
  return ms;
}

// Completes once the entry is evicted (at once when it already is).
asio::awaitable<void> wait_evicted(std::shared_ptr<EvictionSignal> signal) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(ex, 1);
  struct Unset {
    std::shared_ptr<EvictionSignal>& s;
    ~Unset() { s->set_waker(nullptr); }
  } unset{signal};
  signal->set_waker([channel] { channel->try_send(asio::error_code{}, true); });
  co_await channel->async_receive(asio::use_awaitable);
}

using wyq_common::make_error;
using wyq_common::Result;
using wyq_common::config::Config;

// Secret buffers wiped however the handshake ends.
template <size_t N>
struct Wiped {
  std::array<uint8_t, N> b{};
  ~Wiped() { sodium_memzero(b.data(), b.size()); }
};

bool is_ipv4_literal_with_port(std::string_view s) {
  const auto colon = s.find(':');
  std::string_view ip = s.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto port = s.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  int parts = 0;
  size_t pos = 0;
  while (true) {
    const auto dot = ip.find('.', pos);
    const auto part = ip.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

void set_handshake_timeout_for_tests(uint64_t ms) { handshake_timeout() = ms; }

asio::ip::tcp::endpoint canonical_peer_addr(const asio::ip::tcp::endpoint& peer) {
  const auto addr = peer.address();
  if (!addr.is_v6() || addr.is_loopback()) return {addr, peer.port()};
  const auto b = addr.to_v6().to_bytes();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return {addr, peer.port()};
  }
  const bool mapped = b[10] == 0xff && b[11] == 0xff;
  const bool compatible = b[10] == 0 && b[11] == 0;
  if (!mapped && !compatible) return {addr, peer.port()};
  return {asio::ip::address_v4({b[12], b[13], b[14], b[15]}), peer.port()};
}

asio::ip::tcp::endpoint canonical_peer(const asio::ip::tcp::endpoint& peer) { return canonical_peer_addr(peer); }

std::string relay_address(std::string_view relay_server, bool ipv4) {
  std::string addr = common::with_default_port(relay_server, RELAY_PORT);
  if (!ipv4 && Config::is_proxy_configured()) {
    const auto ws = wyq_common::websocket::ws_endpoint_for(addr);
    if (ws.starts_with("ws://") || ws.starts_with("wss://")) ipv4 = true;
  }
  if (!ipv4 && is_ipv4_literal_with_port(addr)) {
    const std::string ip = addr.substr(0, addr.find(':'));
    const std::string named = ip + "." + std::string(wyq_common::socket_client::kWildcardDnsDomain);
    std::string out;
    size_t pos = 0;
    while (true) {
      const auto at = addr.find(ip, pos);
      if (at == std::string::npos) break;
      out += addr.substr(pos, at - pos) + named;
      pos = at + ip.size();
    }
    out += addr.substr(pos);
    addr = out;
  }
  return addr;
}

asio::awaitable<Result<bool>> secure_incoming_stream(wyq_common::Stream& stream, uint64_t timeout_ms) {
  const auto pair = Config::get_key_pair();
  if (pair.secret_key.size() != crypto_sign_SECRETKEYBYTES || pair.public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    co_return false;
  }
  Wiped<crypto_sign_SECRETKEYBYTES> sign_sk;
  std::copy(pair.secret_key.begin(), pair.secret_key.end(), sign_sk.b.begin());
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> session_pk{};
  Wiped<crypto_box_SECRETKEYBYTES> session_sk;
  crypto_box_keypair(session_pk.data(), session_sk.b.data());

  handshake::HandshakeIdentity body;
  uint32_t offered = kOfferedKxVersion;
  if (stream.kind() == wyq_common::Stream::Kind::WebRtc) {
    auto fingerprint = co_await stream.local_dtls_fingerprint();
    if (!fingerprint || fingerprint->empty()) co_return make_error("WebRTC local DTLS fingerprint unavailable");
    body.dtls_fingerprint = base::wire::Bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fingerprint->data()), fingerprint->size()));
    offered = kOfferedKxVersionWebRtc;
  }
  body.id = Config::get_id();
  body.pk = base::wire::Bytes(std::span<const uint8_t>(session_pk));
  body.kx_version = offered;
  const auto encoded = body.write_to_bytes();
  std::vector<uint8_t> signed_bytes(crypto_sign_BYTES + encoded.size());
  unsigned long long signed_len = 0;
  crypto_sign(signed_bytes.data(), &signed_len, encoded.data(), encoded.size(), sign_sk.b.data());
  signed_bytes.resize(signed_len);

  message::Message hello;
  hello.mut_signed_id().id = base::wire::Bytes(std::span<const uint8_t>(signed_bytes));
  // On the connections' clock, so that a test reaches the limit without waiting for it.
  if (auto sent = co_await wyq_common::timeout_on<ConnTimer>(timeout_ms, stream.send(hello)); !sent) {
    co_return std::unexpected(sent.error());
  }

  auto item = co_await wyq_common::timeout_on<ConnTimer>(timeout_ms, stream.next());
  if (!item) co_return std::unexpected(item.error());
  if (!*item) co_return make_error("Failed to receive public key");
  if (!**item) co_return make_error((**item).error().message);
  auto parsed = message::Message::parse_from_bytes(***item);
  if (!parsed) co_return make_error("Handshake failed: invalid message format");
  if (!parsed->has_public_key()) {
    WLOG_ERROR("Handshake failed: invalid message type");
    co_return false;
  }
  const auto& pk = parsed->public_key();
  if (pk.asymmetric_value.empty()) {
    Config::set_key_confirmed(false);
    WLOG_INFO("Force to update pk");
    co_return false;
  }
  if (pk.asymmetric_value.size() != crypto_box_PUBLICKEYBYTES) {
    co_return make_error("Handshake failed: invalid public sign key length from peer");
  }
  const auto& sealed = pk.symmetric_value;
  if (sealed.size() < crypto_box_MACBYTES) co_return make_error("Handshake failed: box decryption failure");
  std::vector<uint8_t> opened(sealed.size() - crypto_box_MACBYTES);
  const std::array<uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
  const int rc = crypto_box_open_easy(opened.data(), sealed.data(), sealed.size(), zero_nonce.data(),
                                      pk.asymmetric_value.data(), session_sk.b.data());
  auto wipe_opened = [&] { sodium_memzero(opened.data(), opened.size()); };
  if (rc != 0) {
    wipe_opened();
    co_return make_error("Handshake failed: box decryption failure");
  }
  if (opened.size() != 32) {
    wipe_opened();
    co_return make_error("Handshake failed: invalid secret key length from peer");
  }
  if (pk.kx_version > offered) {
    wipe_opened();
    co_return make_error(
        fmt::format("Handshake failed: key exchange version {} not offered, {} was", pk.kx_version, offered));
  }
  wyq_common::tcp::SessionKey key{};
  std::copy(opened.begin(), opened.end(), key.begin());
  wipe_opened();
  wyq_common::tcp::KeyExchangeTranscript transcript;
  transcript.ephemeral_public_key.assign(pk.asymmetric_value.data(),
                                         pk.asymmetric_value.data() + pk.asymmetric_value.size());
  transcript.responder_public_key.assign(session_pk.begin(), session_pk.end());
  transcript.offered_version = offered;
  transcript.chosen_version = static_cast<int32_t>(pk.kx_version);
  auto installed = wyq_common::check_key_exchange_version(stream, key, transcript, false);
  sodium_memzero(key.data(), key.size());
  if (!installed) co_return std::unexpected(installed.error());
  co_return true;
}

namespace {

// The body of create_tcp_connection; runs on the session's strand.
asio::awaitable<Result<void>> run_tcp_connection(ConnectionHostPtr conn_host, wyq_common::Stream stream,
                                                 asio::ip::tcp::endpoint peer, bool secure, ControlData control) {
  static std::atomic<ConnId> serverless_ids{0};
  const ConnId conn_id = conn_host ? conn_host->next_connection_id() : ++serverless_ids;
  peer = canonical_peer(peer);
  auto guard = admit_unauthenticated(conn_id, peer.address());
  if (!guard) co_return std::unexpected(guard.error());
  stream.set_frame_limit(PRE_AUTH_MAX_FRAME);
  // Every buffer the peer fills counts against its address's share of the budget.
  stream.set_frame_budget(frame_share(peer.address()));
  bool secured = false;
  if (secure) {
    using namespace asio::experimental::awaitable_operators;
    auto raced =
        co_await (secure_incoming_stream(stream, handshake_timeout().load()) || wait_evicted(guard->eviction()));
    if (raced.index() == 1) co_return make_error("evicted to make room for a newer unauthenticated connection");
    auto& handshake = std::get<0>(raced);
    if (!handshake) co_return std::unexpected(handshake.error());
    secured = *handshake;
    // The peer answered: a newcomer evicts a stream that has sent nothing first.
    guard->eviction()->mark_progress();
  }
  if (const auto end = prelogin_log_line(peer.address())) {
    if (secured) {
      WLOG_INFO("#{} session key installed for {}{}", conn_id, wyq_common::to_socket_addr(peer).to_string(), *end);
    } else {
      WLOG_WARN("#{} the session with {} is not encrypted{}", conn_id, wyq_common::to_socket_addr(peer).to_string(),
                *end);
    }
  }
  if (!conn_host) {
    WLOG_WARN("no connection service for the stream from {}", peer.address().to_string());
    co_return Result<void>{};
  }
  // Named first: g++ 12 mishandles brace-initialised temporaries inside co_await.
  IncomingStream incoming{std::move(stream), peer, std::move(control), secured, conn_id, std::move(*guard)};
  co_return co_await conn_host->start_connection(std::move(incoming));
}

}  // namespace

asio::awaitable<Result<void>> create_tcp_connection(ConnectionHostPtr conn_host, wyq_common::Stream stream,
                                                    asio::ip::tcp::endpoint peer, bool secure, ControlData control) {
  // One strand per session, from the handshake on: its reader and its loop never run
  // at the same time, and the arms of the handshake's race with an eviction take
  // turns (on the server's loop of several threads the one that finished cancelled
  // the other as it ran on another thread, which crashed the process).
  co_return co_await wyq_common::in_turn(
      run_tcp_connection(std::move(conn_host), std::move(stream), peer, secure, std::move(control)));
}

asio::awaitable<void> create_relay_connection(ControlData control, std::string relay_server, std::string uuid,
                                              asio::ip::tcp::endpoint peer, ConnectionHostPtr conn_host, bool secure,
                                              bool ipv4, std::function<void()> opened) {
  struct Opened {
    std::function<void()> f;
    void operator()() {
      if (auto call = std::exchange(f, nullptr)) call();
    }
    ~Opened() { (*this)(); }
  } tell_opened{std::move(opened)};
  auto run = [&]() -> asio::awaitable<Result<void>> {
    const std::string addr = relay_address(relay_server, ipv4);
    auto stream = co_await wyq_common::socket_client::connect_tcp_any(addr, HANDSHAKE_TIMEOUT);
    if (!stream) co_return std::unexpected(stream.error());
    rendezvous::RendezvousMessage msg;
    auto& rr = msg.mut_request_relay();
    rr.uuid = uuid;
    rr.licence_key = co_await common::get_rendezvous_key(true);
    auto sent = co_await stream->send(msg);
    if (!sent) co_return std::unexpected(sent.error());
    tell_opened();
    co_return co_await create_tcp_connection(conn_host, std::move(*stream), peer, secure, std::move(control));
  };
  auto r = co_await run();
  if (!r) {
    WLOG_ERROR("Failed to create relay connection for {} with uuid {}: {}",
               wyq_common::to_socket_addr(peer).to_string(), uuid, r.error().message);
  }
}

}  // namespace incoming
