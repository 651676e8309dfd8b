// Request tasks of the controlled side: repeat filter, punch admission, relay
// choice, and the punch-hole, local-address and relay handlers.

#include "rendezvous_mediator/requests.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/rendezvous/secure_tcp.h"
#include "common/servers/servers.h"
#include "pellam_federazione/failover.h"
#include "pellam_federazione/pellam_federazione.h"
#include "rendezvous_mediator/webrtc_answer.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/tcp/listener.h"
#include "wyq_common/timeout.h"
#include "wyq_common/transport/transport.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::make_error;
using wyq_common::Result;
using wyq_common::SocketAddr;
using wyq_common::config::Config;

template <typename Req>
incoming::ControlData control_of(const Req& r) {
  incoming::ControlData c;
  if (r.control_permissions) c.control_permissions = *r.control_permissions;
  if (r.controlled_context) c.controlled_context = *r.controlled_context;
  return c;
}

std::vector<uint8_t> bytes_of(const base::wire::Bytes& b) { return {b.data(), b.data() + b.size()}; }

SocketAddr decode_addr(const base::wire::Bytes& b) {
  return wyq_common::AddrMangle::decode(std::span<const uint8_t>(b.data(), b.size()));
}

bool relay_forced_by_settings() {
  return Config::get_option("allow-websocket") == "Y" || Config::is_proxy_configured();
}

bool server_addr_is_v6(const ServerAddr& addr) {
  if (auto* u = std::get_if<asio::ip::udp::endpoint>(&addr)) return u->address().is_v6();
  if (auto* t = std::get_if<asio::ip::tcp::endpoint>(&addr)) return t->address().is_v6();
  return false;
}

rendezvous::NatType own_nat_type() {
  const int32_t n = Config::get_nat_type();
  if (n >= 0 && n <= 2) return static_cast<rendezvous::NatType>(n);
  return rendezvous::NatType::UNKNOWN_NAT;
}

struct Throttles {
  wyq_common::LogThrottle webrtc{std::chrono::seconds(60)};
  wyq_common::LogThrottle udp{std::chrono::seconds(60)};
  wyq_common::LogThrottle tcp{std::chrono::seconds(60)};
  wyq_common::LogThrottle lan{std::chrono::seconds(60)};
  wyq_common::LogThrottle relay{std::chrono::seconds(60)};
  wyq_common::LogThrottle foreign_relay{std::chrono::seconds(60)};
  wyq_common::LogThrottle& of(PunchKind k) {
    switch (k) {
      case PunchKind::WebRtc:
        return webrtc;
      case PunchKind::Udp:
        return udp;
      case PunchKind::Tcp:
        return tcp;
      case PunchKind::Relay: return relay;
      case PunchKind::LanListen:
        break;
    }
    return lan;
  }
};
Throttles& THROTTLES() {
  static Throttles t;
  return t;
}

std::string refusal_text(PunchKind kind, uint32_t in_flight, uint64_t count) {
  std::string base;
  switch (kind) {
    case PunchKind::WebRtc:
      base = fmt::format("declined a WebRTC offer: {} answerers already in flight", in_flight);
      break;
    case PunchKind::Udp:
      base = fmt::format("declined a UDP punch: {} UDP punches already in flight", in_flight);
      break;
    case PunchKind::Tcp:
      base = fmt::format("declined a TCP punch: {} TCP punches already in flight", in_flight);
      break;
    case PunchKind::LanListen:
      base = fmt::format("declined a LAN listen: {} TCP punches already in flight", in_flight);
      break;
    case PunchKind::Relay:
      base = fmt::format("declined a relay connection: {} already being opened, or too many of late", in_flight);
      break;
  }
  return base + wyq_common::LogThrottle::suffix(count);
}

RelayHandover fallback_handover(std::string relay, const base::wire::Bytes& socket_addr, std::string answer,
                                std::vector<uint8_t> own_v6, incoming::ControlData control) {
  RelayHandover h;
  h.relay_server = std::move(relay);
  h.uuid = new_uuid_text();
  h.socket_addr = bytes_of(socket_addr);
  h.secure = true;
  h.punch_fallback = true;
  h.answer = std::move(answer);
  h.socket_addr_v6 = std::move(own_v6);
  h.control = std::move(control);
  return h;
}

}  // namespace

// ---- repeat filter ----

LastRequest& LAST_PUNCH_REQUEST() {
  static LastRequest r;
  return r;
}
LastRequest& LAST_RELAY_REQUEST() {
  static LastRequest r;
  return r;
}

bool is_repeated_request_at(LastRequest& last, const SocketAddr& peer, Clock::time_point now) {
  std::lock_guard lock(last.mu);
  if (last.peer && last.at && *last.peer == peer && now - *last.at < REPEAT_WINDOW) return true;
  last.peer = peer;
  last.at = now;
  return false;
}

bool is_repeated_request(LastRequest& last, const SocketAddr& peer) {
  return is_repeated_request_at(last, peer, Clock::now());
}

// ---- admission ----

std::atomic<uint32_t>& TCP_PUNCHES_IN_FLIGHT() {
  static std::atomic<uint32_t> v{0};
  return v;
}
std::atomic<uint32_t>& UDP_PUNCHES_IN_FLIGHT() {
  static std::atomic<uint32_t> v{0};
  return v;
}
std::atomic<uint32_t>& WEBRTC_ANSWERERS_IN_FLIGHT() {
  static std::atomic<uint32_t> v{0};
  return v;
}
std::atomic<uint32_t>& RELAY_CONNECTS_IN_FLIGHT() {
  static std::atomic<uint32_t> v{0};
  return v;
}

bool relay_connect_due(Clock::time_point now) {
  // A bucket of RELAY_CONNECT_BURST starts, refilled one per interval.
  struct Bucket {
    std::mutex mu;
    double tokens = RELAY_CONNECT_BURST;
    std::optional<Clock::time_point> at;
  };
  static auto* bucket = new Bucket();
  std::lock_guard lock(bucket->mu);
  if (bucket->at && now > *bucket->at) {
    const double refill = std::chrono::duration<double>(now - *bucket->at) / RELAY_CONNECT_INTERVAL;
    bucket->tokens = std::min<double>(RELAY_CONNECT_BURST, bucket->tokens + refill);
  }
  if (!bucket->at || now > *bucket->at) bucket->at = now;
  if (bucket->tokens < 1) return false;
  bucket->tokens -= 1;
  return true;
}

std::optional<PunchSlot> PunchSlot::take(std::atomic<uint32_t>& count, uint32_t limit) {
  uint32_t seen = count.load();
  while (seen < limit) {
    if (count.compare_exchange_weak(seen, seen + 1)) return PunchSlot(&count);
  }
  return std::nullopt;
}

PunchSlot& PunchSlot::operator=(PunchSlot&& other) noexcept {
  if (this != &other) {
    release();
    count_ = other.count_;
    other.count_ = nullptr;
  }
  return *this;
}

void PunchSlot::release() {
  if (count_) count_->fetch_sub(1);
  count_ = nullptr;
}

std::optional<std::string> refused_punch_text_at(PunchKind kind, uint32_t in_flight, Clock::time_point now) {
  auto [allowed, count] = THROTTLES().of(kind).should_log_at(now);
  if (!allowed) return std::nullopt;
  return refusal_text(kind, in_flight, count);
}

void log_refused_punch(PunchKind kind, uint32_t in_flight) {
  if (auto text = refused_punch_text_at(kind, in_flight, Clock::now())) WLOG_WARN("{}", *text);
}

std::string get_relay_server(std::string_view host, std::string_view requested) {
  std::string candidate = Config::get_option("relay-server");
  if (auto fed = pellam_federazione::active_server()) candidate = fed->relay;
  if (!candidate.empty()) return candidate;
  if (!requested.empty()) return std::string(requested);
  return common::increase_port(host, 1);
}

bool relay_named_by_trusted_source(const RendezvousMediator& mediator, std::string_view requested) {
  if (mediator.verified_channel) return true;
  auto canonical = [&](std::string_view relay) {
    std::string text = common::with_default_port(text::trim(relay), incoming::RELAY_PORT);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  return !text::trim(requested).empty() && canonical(requested) == canonical(get_relay_server(mediator.host, ""));
}

std::optional<std::string> key_exchange_failure(const Result<bool>& exchanged) {
  if (!exchanged) return exchanged.error().message;
  if (!*exchanged) return std::string("the rendezvous server did not complete the key exchange");
  return std::nullopt;
}

std::string new_uuid_text() {
  std::array<uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// ---- relay ----

asio::awaitable<Result<void>> create_relay(RendezvousMediator mediator, incoming::ConnectionHostPtr conn_host,
                                           RelayHandover h) {
  // Held until the relay stream is open: then the unauthenticated table bounds it.
  auto slot = PunchSlot::take(RELAY_CONNECTS_IN_FLIGHT(), MAX_RELAY_CONNECTS);
  if (!slot || !relay_connect_due(Clock::now())) {
    log_refused_punch(PunchKind::Relay, MAX_RELAY_CONNECTS);
    co_return make_error("relay connection declined");
  }
  const SocketAddr peer = wyq_common::AddrMangle::decode(h.socket_addr);
  WLOG_INFO("create_relay requested from {}, relay_server: {}, uuid: {}, secure: {}", peer.to_string(),
            h.relay_server, h.uuid, h.secure);
  auto stream = co_await wyq_common::socket_client::connect_tcp(mediator.host, incoming::HANDSHAKE_TIMEOUT);
  if (!stream) co_return std::unexpected(stream.error());
  std::string answer = h.answer;
  if (!answer.empty()) {
    const std::string key = co_await common::get_rendezvous_key(true);
    if (Config::get_option("allow-websocket") != "Y") {
      auto kx = co_await common::secure_tcp_key_exchange(*stream, key, true);
      if (auto failure = key_exchange_failure(kx)) {
        WLOG_WARN("relaying without the WebRTC answer, it cannot be encrypted: {}", *failure);
        answer.clear();
        stream = co_await wyq_common::socket_client::connect_tcp(mediator.host, incoming::HANDSHAKE_TIMEOUT);
        if (!stream) co_return std::unexpected(stream.error());
      }
    }
  }
  rendezvous::RendezvousMessage msg;
  auto& rr = msg.mut_relay_response();
  rr.socket_addr = base::wire::Bytes(std::span<const uint8_t>(h.socket_addr));
  rr.version = std::string(ANSWER_VERSION);
  rr.socket_addr_v6 = base::wire::Bytes(std::span<const uint8_t>(h.socket_addr_v6));
  rr.webrtc_sdp_answer = answer;
  if (h.punch_fallback) {
    rr.uuid = h.uuid;
    rr.relay_server = h.relay_server;
    rr.set_id(Config::get_id());
  }
  if (auto sent = co_await stream->send(msg); !sent) co_return std::unexpected(sent.error());
  auto held = std::make_shared<std::optional<PunchSlot>>(std::move(slot));
  // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice,
  // and this one shares the punch slot.
  auto opened = [held] { held->reset(); };
  co_await incoming::create_relay_connection(std::move(h.control), h.relay_server, h.uuid,
                                             wyq_common::to_endpoint(peer), std::move(conn_host), h.secure,
                                             !server_addr_is_v6(mediator.server_addr), std::move(opened));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_request_relay(RendezvousMediator mediator, incoming::ConnectionHostPtr conn_host,
                                                   rendezvous::RequestRelay request) {
  const SocketAddr peer = decode_addr(request.socket_addr);
  if (is_repeated_request(LAST_RELAY_REQUEST(), peer)) co_return Result<void>{};
  if (!relay_named_by_trusted_source(mediator, request.relay_server)) {
    if (auto [allowed, count] = THROTTLES().foreign_relay.should_log(); allowed) {
      WLOG_WARN(
          "ignored a relay request for {}: the configuration does not name that relay and the request came "
          "on an unverified channel{}",
          text::utf8_excerpt(request.relay_server, 64), wyq_common::LogThrottle::suffix(count));
    }
    co_return Result<void>{};
  }
  RelayHandover h;
  h.relay_server = request.relay_server;
  h.uuid = request.uuid;
  h.socket_addr = bytes_of(request.socket_addr);
  h.secure = request.secure;
  h.punch_fallback = false;
  h.control = control_of(request);
  co_return co_await create_relay(std::move(mediator), std::move(conn_host), std::move(h));
}

// ---- punch hole ----

namespace {

asio::awaitable<Result<void>> udp_path(const RendezvousMediator& mediator, const incoming::ConnectionHostPtr& conn_host,
                                       const rendezvous::PunchHole& request, const SocketAddr& peer,
                                       const rendezvous::RendezvousMessage& answer, std::optional<PunchSlot> slot,
                                       incoming::ControlData control) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::endpoint target(wyq_common::to_endpoint(peer).address(), static_cast<uint16_t>(request.udp_port));
  auto probed = co_await wyq_common::socket_client::probe_target_addr(mediator.host);
  if (!probed) co_return std::unexpected(probed.error());
  const asio::ip::udp::endpoint server_addr(probed->address(), probed->port());
  auto socket = std::make_shared<asio::ip::udp::socket>(ex);
  std::error_code ec;
  socket->open(server_addr.protocol(), ec);
  if (!ec) socket->bind(asio::ip::udp::endpoint(server_addr.protocol(), 0), ec);
  if (ec) co_return make_error(ec.message());
  const auto bytes = answer.write_to_bytes();
  auto [send_ec, n] = co_await socket->async_send_to(asio::buffer(bytes), server_addr,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (send_ec) co_return make_error(send_ec.message());
  if (!slot) {
    log_refused_punch(PunchKind::Udp, UDP_PUNCHES_IN_FLIGHT().load());
    co_return Result<void>{};
  }
  asio::co_spawn(ex, resend_datagram(socket, bytes, server_addr), asio::detached);
  co_return co_await udp_punch_kcp(std::move(control), target, target, socket, conn_host, std::move(slot));
}

asio::awaitable<Result<void>> webrtc_only_delivery(const RendezvousMediator& mediator,
                                                   const rendezvous::RendezvousMessage& answer) {
  auto stream = co_await wyq_common::socket_client::connect_tcp(mediator.host, PUNCH_WINDOW_MS);
  if (!stream) co_return std::unexpected(stream.error());
  const std::string key = co_await common::get_rendezvous_key(true);
  if (Config::get_option("allow-websocket") != "Y") {
    auto kx = co_await common::secure_tcp_key_exchange(*stream, key, true);
    if (auto failure = key_exchange_failure(kx)) co_return make_error(std::move(*failure));
  }
  co_return co_await stream->send(answer);
}

}  // namespace

asio::awaitable<Result<void>> handle_punch_hole(RendezvousMediator mediator, incoming::ConnectionHostPtr conn_host,
                                                rendezvous::PunchHole request) {
  const SocketAddr peer = decode_addr(request.socket_addr);
  if (is_repeated_request(LAST_PUNCH_REQUEST(), peer)) co_return Result<void>{};
  const SocketAddr peer_v6 = decode_addr(request.socket_addr_v6);
  const bool relay_forced = relay_forced_by_settings() || request.force_relay;
  incoming::ControlData control = control_of(request);

  std::string answer_sdp;
  if (!request.webrtc_sdp_offer.empty()) answer_sdp = co_await answer_webrtc_offer(mediator, conn_host, request);

  bool go_relay = false, udp = false, tcp = false;
  if (request.nat_type == rendezvous::NatType::SYMMETRIC ||
      Config::get_nat_type() == static_cast<int32_t>(rendezvous::NatType::SYMMETRIC) || relay_forced) {
    go_relay = true;
  } else if (wyq_common::config::is_fixed_setting_on("disable-tcp-listen")) {
    go_relay = request.udp_port <= 0;
    udp = request.udp_port > 0;
  } else {
    udp = request.udp_port > 0;
    tcp = request.udp_port <= 0 && request.webrtc_sdp_offer.empty();
  }
  const bool ipv6 = peer_v6.port != 0 && !relay_forced;

  std::optional<PunchSlot> udp_slot, v6_slot, tcp_slot;
  if (udp) udp_slot = PunchSlot::take_udp();
  if (ipv6) v6_slot = PunchSlot::take_udp();
  if (tcp) tcp_slot = PunchSlot::take_tcp();

  std::vector<uint8_t> own_v6;
  if (ipv6) {
    Ipv6PunchRequest v6_request{bytes_of(request.socket_addr_v6), control};
    own_v6 = co_await bind_ipv6_punch_socket(std::move(v6_request), conn_host, std::move(v6_slot));
  }
  std::string relay = get_relay_server(mediator.host, request.relay_server);

  if (go_relay) {
    auto handover =
        fallback_handover(std::move(relay), request.socket_addr, std::move(answer_sdp), std::move(own_v6), control);
    co_return co_await create_relay(mediator, conn_host, std::move(handover));
  }

  rendezvous::RendezvousMessage msg;
  auto& sent = msg.mut_punch_hole_sent();
  sent.socket_addr = request.socket_addr;
  sent.id = Config::get_id();
  sent.relay_server = relay;
  sent.nat_type = own_nat_type();
  sent.version = std::string(ANSWER_VERSION);
  sent.upnp_port = 0;
  sent.socket_addr_v6 = base::wire::Bytes(std::span<const uint8_t>(own_v6));
  sent.webrtc_sdp_answer = answer_sdp;

  if (request.udp_port > 0) {
    co_return co_await udp_path(mediator, conn_host, request, peer, msg, std::move(udp_slot), std::move(control));
  }
  if (!request.webrtc_sdp_offer.empty()) co_return co_await webrtc_only_delivery(mediator, msg);
  co_return co_await punch_tcp_hole(mediator.host, wyq_common::to_endpoint(peer), std::move(msg), std::move(tcp_slot),
                                    conn_host, std::move(control));
}

// ---- local address ----

namespace {

asio::awaitable<Result<void>> handle_intranet(const RendezvousMediator& mediator,
                                              const incoming::ConnectionHostPtr& conn_host, const SocketAddr& peer,
                                              const std::string& relay, const std::vector<uint8_t>& own_v6,
                                              incoming::ControlData control) {
  constexpr std::string_view kServerTarget = "libtarnovel::server";
  WLOG_DEBUG("Handle intranet from {}", peer.to_string());
  auto slot = PunchSlot::take_tcp();
  if (!slot) {
    log_refused_punch(PunchKind::LanListen, TCP_PUNCHES_IN_FLIGHT().load());
    co_return make_error("no place among the punches in flight");
  }
  const PunchTiming timing = punch_timing();
  auto stream = co_await wyq_common::socket_client::connect_tcp(mediator.host, timing.window_ms);
  if (!stream) co_return std::unexpected(stream.error());
  const auto local = stream->local_addr();
  if (!local || !local->address().is_v4()) co_return make_error("the local address of the connection is not IPv4");

  rendezvous::RendezvousMessage msg;
  auto& la = msg.mut_local_addr();
  la.socket_addr = base::wire::Bytes(std::span<const uint8_t>(wyq_common::AddrMangle::encode(peer)));
  la.local_addr = base::wire::Bytes(
      std::span<const uint8_t>(wyq_common::AddrMangle::encode(wyq_common::to_socket_addr(*local))));
  la.relay_server = relay;
  la.id = Config::get_id();
  la.version = std::string(ANSWER_VERSION);
  la.socket_addr_v6 = base::wire::Bytes(std::span<const uint8_t>(own_v6));

  // The answer names the port, so the listener is open before the answer leaves.
  // Nothing was announced yet, so a listener that cannot open sends the request to the relay.
  auto listener = co_await wyq_common::tcp::new_listener(*local, true);
  if (!listener) co_return std::unexpected(listener.error());
  WLOG_AT(wyq_common::log::Level::Info, kServerTarget, "Server listening on: {}",
          wyq_common::to_socket_addr(*local).to_string());
  if (auto r = co_await stream->send_raw(msg.write_to_bytes()); !r) co_return std::unexpected(r.error());
  { auto closing = std::move(*stream); }

  const auto deadline = Clock::now() + std::chrono::milliseconds(timing.window_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      WLOG_AT(wyq_common::log::Level::Warn, kServerTarget, "Failed to accept connection from {}: {}",
              peer.to_string(), wyq_common::kDeadlineElapsed);
      co_return Result<void>{};
    }
    auto accepted = co_await wyq_common::timeout(
        static_cast<uint64_t>(left.count()),
        [&]() -> asio::awaitable<Result<asio::ip::tcp::socket>> {
          auto [ec, sock] = co_await listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return make_error(ec.message());
          co_return std::move(sock);
        }());
    if (!accepted) {
      WLOG_AT(wyq_common::log::Level::Warn, kServerTarget, "Failed to accept connection from {}: {}",
              peer.to_string(), accepted.error().message);
      co_return Result<void>{};
    }
    std::error_code ec;
    const auto from = accepted->remote_endpoint(ec);
    if (ec || !is_local_subnet_address(incoming::canonical_peer(from).address())) {
      // Only devices of the local networks may take the LAN path.
      WLOG_AT(wyq_common::log::Level::Warn, kServerTarget, "refused a LAN connection from {}",
              ec ? std::string("an unknown address") : wyq_common::to_socket_addr(from).to_string());
      continue;
    }
    slot.reset();
    accepted->set_option(asio::ip::tcp::no_delay(true), ec);
    const auto local_ep = accepted->local_endpoint(ec);
    wyq_common::Stream s(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(*accepted)),
                                                   local_ep));
    auto r = co_await incoming::create_tcp_connection(conn_host, std::move(s), from, true, std::move(control));
    if (!r) {
      WLOG_AT(wyq_common::log::Level::Warn, kServerTarget, "Failed to accept connection from {}: {}",
              peer.to_string(), r.error().message);
    }
    co_return Result<void>{};
  }
}

}  // namespace

asio::awaitable<Result<void>> handle_fetch_local_addr(RendezvousMediator mediator,
                                                      incoming::ConnectionHostPtr conn_host,
                                                      rendezvous::FetchLocalAddr request) {
  const SocketAddr peer = decode_addr(request.socket_addr);
  if (is_repeated_request(LAST_PUNCH_REQUEST(), peer)) co_return Result<void>{};
  const SocketAddr peer_v6 = decode_addr(request.socket_addr_v6);
  const std::string relay = get_relay_server(mediator.host, request.relay_server);
  const bool relay_forced = relay_forced_by_settings();
  incoming::ControlData control = control_of(request);

  std::vector<uint8_t> own_v6;
  if (peer_v6.port != 0 && !relay_forced) {
    Ipv6PunchRequest v6_request{bytes_of(request.socket_addr_v6), control};
    own_v6 = co_await bind_ipv6_punch_socket(std::move(v6_request), conn_host, PunchSlot::take_udp());
  }
  if (!server_addr_is_v6(mediator.server_addr) && !relay_forced &&
      !wyq_common::config::is_fixed_setting_on("disable-tcp-listen")) {
    auto r = co_await handle_intranet(mediator, conn_host, peer, relay, own_v6, control);
    if (r) co_return r;
    WLOG_DEBUG("Failed to handle intranet: {}, will try relay", r.error().message);
  }
  auto handover = fallback_handover(relay, request.socket_addr, {}, std::move(own_v6), control);
  co_return co_await create_relay(mediator, conn_host, std::move(handover));
}

asio::awaitable<Result<void>> handle_register_refused(const RendezvousMediator& record, ServerChannel& channel) {
  pellam_federazione::RefusalOutcome outcome;
  const bool other_host = UUID_MISMATCH_HOST().with([&](std::string& mismatch) {
    // Another host is already resolving a refusal.
    if (!mismatch.empty() && mismatch != record.host) return true;
    wyq_common::config::Config::set_key_confirmed(false);
    mismatch = record.host;
    outcome = pellam_federazione::on_register_refused(record.host);
    return false;
  });
  if (other_host) co_return Result<void>{};
  if (outcome == pellam_federazione::RefusalOutcome::RegisterAgain) co_return co_await register_pk(record, channel);
  co_return Result<void>{};
}

void install_request_handlers() {
  RequestHandlers h = request_handlers();
  h.punch_hole = handle_punch_hole;
  h.fetch_local_addr = handle_fetch_local_addr;
  h.request_relay = handle_request_relay;
  h.ice_candidate = route_ice_candidate;
  h.register_refused = handle_register_refused;
  set_request_handlers(std::move(h));
}

}  // namespace rendezvous_mediator
