// The attempt through the rendezvous server: the request and its answers, then
// the punch branch (direct transports, relay fall-back) or the relay branch, and
// the secure handshake on the stream that won.

#include "client/connect/rendezvous_request.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/connect/connect.h"
#include "client/connect/ice_relay.h"
#include "client/connect/relay.h"
#include "client/connect/webrtc_leg.h"
#include "common/probes/server_latency.h"
#include "common/rendezvous/rendezvous_recv.h"
#include "common/rendezvous/secure_tcp.h"
#include "common/servers/servers.h"
#include "ipc/client.h"
#include "platform/thread.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"
#include "wyq_common/transport/transport.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
constexpr uint64_t kConnectTimeoutMs = wyq_common::config::CONNECT_TIMEOUT_MS;
constexpr uint64_t kRequestTryStepMs = 3000;
constexpr int kRequestTries = 3;
constexpr const char* kNoAnswer = "Failed to connect via rendezvous server";

using Clock = std::chrono::steady_clock;
using rendezvous::NatType;

uint64_t ms_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The session server's NAT type, or the local one when it does not answer.
asio::awaitable<NatType> own_nat_type() { co_return known_nat_type(co_await common::get_nat_type_async(1000)); }

std::span<const uint8_t> span_of(const base::wire::Bytes& b) { return {b.data(), b.size()}; }

asio::awaitable<Result<void>> connect_udp(const UdpSocket& socket, const wyq_common::SocketAddr& to) {
  const auto ep = wyq_common::to_endpoint(to);
  auto [ec] = co_await socket->async_connect(asio::ip::udp::endpoint(ep.address(), ep.port()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return Result<void>{};
}

std::string endpoint_text(const wyq_common::TcpEndpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void start_server_test() {
  platform::spawn_detached_thread([] { ipc::test_rendezvous_server([] { common::test_rendezvous_server(); }); });
}

// What the deciding answer left for the second half.
struct Answer {
  std::optional<rendezvous::PunchHoleResponse> punch;
  std::optional<rendezvous::RelayResponse> relay;
};

struct Working {
  Clock::time_point start;
  std::string server;
  std::optional<wyq_common::Stream> rendezvous;
  std::optional<wyq_common::TcpEndpoint> rendezvous_local;
  std::string transports;
  bool tcp_punch = false;
  PendingIceCandidates pending{""};
  // The ICE relay's stop handle, once it runs.
  std::optional<StopSender> ice_stop;
};

bool has_offer(const RendezvousInputs& in) { return in.webrtc && *in.webrtc; }

void drop_offer(RendezvousInputs& in) {
  if (in.webrtc) in.webrtc->abandon();
  in.webrtc.reset();
}

void stop_ice_relay(Working& w) {
  if (w.ice_stop) w.ice_stop->fire();
  w.ice_stop.reset();
}

// The peer's answer, the candidates buffered before it, then the ICE relay, which
// takes the rendezvous connection. Without an answer the offer is closed.
asio::awaitable<void> apply_webrtc_answer(RendezvousInputs& in, Working& w, const std::string& answer,
                                          bool relay_branch) {
  if (!has_offer(in) || answer.empty()) {
    drop_offer(in);
    co_return;
  }
  WebRtcOffer& offer = *in.webrtc->get();
  if (auto set = co_await offer.set_remote_endpoint(answer); !set) {
    if (relay_branch) {
      WLOG_WARN("failed to set WebRTC relay answer: {}", set.error().message);
    } else {
      WLOG_WARN("failed to set WebRTC answer: {}", set.error().message);
    }
    drop_offer(in);
    co_return;
  }
  for (const std::string& candidate : w.pending.take()) {
    if (auto added = offer.add_remote_ice_candidates(candidate); !added) {
      WLOG_WARN("failed to add buffered WebRTC ICE candidate: {}", added.error().message);
    }
  }
  if (!w.rendezvous) co_return;
  const auto ex = co_await asio::this_coro::executor;
  w.ice_stop = send_ice_candidates(ex, std::move(*w.rendezvous), in.peer_id, offer.session_key(), in.webrtc->shared(),
                                   offer.take_local_candidates(ex));
  w.rendezvous.reset();
}

// The WebRTC attempt's limit in the punch branch.
uint64_t webrtc_punch_timeout(uint64_t punch_timeout) { return std::max(punch_timeout, relay_fallback_delay()); }

Attempt webrtc_leg(const RendezvousInputs& in, uint64_t timeout_ms) {
  return [owner = in.webrtc, timeout_ms] { return webrtc_attempt(owner, timeout_ms); };
}

// A WebRTC stream that the handshake could not bind is closed, a winner of
// another kind leaves the offer unused; a bound one belongs to the session.
void settle_offer(RendezvousInputs& in, const ConnectionRecord* bound) {
  if (!in.webrtc) return;
  if (bound && std::string_view(bound->transport) == "WebRTC") {
    in.webrtc->hand_on();
  } else {
    in.webrtc->abandon();
  }
  in.webrtc.reset();
}

asio::awaitable<Result<ConnectionRecord>> attempt_of(const char* label, bool direct, uint64_t timeout_ms,
                                                     UdpSocket socket) {
  auto punched = co_await udp_punch_connect(label, timeout_ms, std::move(socket));
  if (!punched) co_return std::unexpected(punched.error());
  ConnectionRecord rec(std::move(punched->stream), punched->endpoint);
  rec.direct = direct;
  rec.transport = label;
  co_return rec;
}

asio::awaitable<Result<ConnectionRecord>> tcp_punch_attempt(wyq_common::TcpEndpoint peer,
                                                            std::optional<wyq_common::TcpEndpoint> local,
                                                            uint64_t timeout_ms) {
  auto framed = co_await wyq_common::timeout(
      timeout_ms, wyq_common::socket_client::connect_tcp_from(peer, local, timeout_ms));
  if (!framed) co_return std::unexpected(framed.error());
  ConnectionRecord rec(wyq_common::Stream(std::move(*framed)));
  rec.direct = true;
  rec.transport = "TCP";
  co_return rec;
}

asio::awaitable<Result<ConnectionRecord>> relay_attempt(std::string uuid, std::string relay_server,
                                                        std::string peer_id, std::string key, bool ipv4,
                                                        ConnType conn_type, const char* label) {
  auto stream = co_await connect_relay(std::move(uuid), std::move(relay_server), std::move(peer_id), std::move(key),
                                       ipv4, conn_type);
  if (!stream) co_return std::unexpected(stream.error());
  ConnectionRecord rec(std::move(*stream));
  rec.direct = false;
  rec.transport = label;
  co_return rec;
}

// The rendezvous connection with the further servers as fall-back.
asio::awaitable<Result<wyq_common::Stream>> open_rendezvous(const RendezvousInputs& in, Working& w,
                                                            uint64_t& connect_ms) {
  const auto t0 = Clock::now();
  auto stream = co_await wyq_common::socket_client::connect_tcp(w.server, kConnectTimeoutMs);
  connect_ms = ms_since(t0);
  WLOG_DEBUG("TCP connection establishment time used: {} ms", connect_ms);
  if (!stream && !in.other_servers.empty()) {
    WLOG_INFO("try the other servers: {}", fmt::join(in.other_servers, ", "));
    for (const auto& other : in.other_servers) {
      const std::string target = common::with_default_port(other, wyq_common::config::RENDEZVOUS_PORT);
      stream = co_await wyq_common::socket_client::connect_tcp(target, kConnectTimeoutMs);
      if (stream) {
        w.server = target;
        break;
      }
    }
    start_server_test();
  } else if (!in.server_flag) {
    start_server_test();
  }
  WLOG_INFO("rendezvous server: {}", w.server);
  co_return stream;
}

// Candidates must not cross the rendezvous server in the clear: without the key
// exchange the attempt goes on without WebRTC, over a fresh connection.
asio::awaitable<Result<bool>> secure_signalling(RendezvousInputs& in, Working& w) {
  if (wyq_common::config::Config::get_option("allow-websocket") == "Y") co_return true;
  auto kx = co_await common::secure_tcp_key_exchange(*w.rendezvous, in.key, true);
  if (kx && *kx) co_return true;
  const std::string failure = kx ? "the rendezvous server did not complete the key exchange" : kx.error().message;
  WLOG_WARN("WebRTC signalling to {} cannot be encrypted, punching without WebRTC: {}", w.server, failure);
  drop_offer(in);
  w.rendezvous.reset();
  auto fresh = co_await wyq_common::socket_client::connect_tcp(w.server, kConnectTimeoutMs);
  if (!fresh) co_return std::unexpected(fresh.error());
  w.rendezvous.emplace(std::move(*fresh));
  w.rendezvous_local = w.rendezvous->local_addr();
  co_return false;
}

// The request tries and the answers; nothing decided after the third try.
asio::awaitable<Result<Answer>> request_tries(wyq_common::Stream& stream, const rendezvous::RendezvousMessage& request,
                                              const std::string& transports, const std::string& local,
                                              const std::string& peer_id, PendingIceCandidates& pending) {
  static wyq_common::LogThrottle foreign_candidates(std::chrono::seconds(60));
  static wyq_common::LogThrottle evictions(std::chrono::seconds(60));
  for (int n = 1; n <= kRequestTries; ++n) {
    // A cancelled wait looks like a silent server: a race that chose another leg
    // must not send the request again.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return make_error("connection attempt cancelled");
    WLOG_INFO("#{} {} punch attempt with {}, id: {}", n, transports, local, peer_id);
    if (auto sent = co_await stream.send(request); !sent) co_return std::unexpected(sent.error());
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTryStepMs * static_cast<uint64_t>(n));
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      auto msg = co_await common::recv_rendezvous_message_timeout(stream, std::max<int64_t>(left, 1));
      if (!msg) break;
      using Case = rendezvous::RendezvousMessage::UnionCase;
      switch (msg->union_case()) {
        case Case::kIceCandidate: {
          switch (pending.offer(msg->ice_candidate())) {
            case PendingIceCandidates::Taken::Buffered: break;
            case PendingIceCandidates::Taken::Evicted:
              if (auto [log, count] = evictions.should_log(); log) {
                WLOG_WARN("WebRTC ICE pending buffer full ({}), evicted {} oldest", PendingIceCandidates::kLimit,
                          count);
              }
              break;
            case PendingIceCandidates::Taken::Foreign:
              if (auto [log, count] = foreign_candidates.should_log(); log) {
                WLOG_DEBUG("dropped {} ICE candidate(s) for unexpected WebRTC session key, last: {}", count,
                           msg->ice_candidate().session_key);
              }
              break;
          }
          break;
        }
        case Case::kPunchHoleResponse: {
          const auto& ph = msg->punch_hole_response();
          if (ph.socket_addr.empty()) co_return make_error(punch_failure_text(ph));
          co_return Answer{.punch = ph, .relay = std::nullopt};
        }
        case Case::kRelayResponse:
          co_return Answer{.punch = std::nullopt, .relay = msg->relay_response()};
        default:
          WLOG_ERROR("Unexpected protobuf msg received: {}", msg->fmt_text());
      }
    }
  }
  co_return Answer{};
}

asio::awaitable<Result<ConnectionRecord>> finish_handshake(ConnectionRecord rec, std::vector<uint8_t> signed_pk,
                                                           const RendezvousInputs& in) {
  auto pk = co_await secure_peer_handshake(std::move(signed_pk), in.peer_id, in.key, rec.stream);
  if (!pk) co_return std::unexpected(pk.error());
  rec.peer_key = *pk;
  co_return rec;
}

// The relay after a stream the handshake could not bind (a WebRTC one, or a
// punched one that broke first), not handshaken yet: "<road> secure failed (...);
// relay fallback also failed: ..." when it fails.
asio::awaitable<Result<ConnectionRecord>> relay_after_failed_handshake(const RendezvousInputs& in, const Working& w,
                                                                       const std::string& relay_server, bool secure,
                                                                       const std::string& handshake_error,
                                                                       const char* label,
                                                                       std::string_view failed = "WebRTC") {
  WLOG_WARN("{} secure handshake failed ({}), falling back to relay", failed, handshake_error);
  auto relayed =
      co_await request_relay_via_rendezvous(relay_server, in.peer_id, w.server, in.key, in.token, secure, in.conn_type);
  if (!relayed) {
    co_return make_error(fmt::format("{} secure failed ({}); relay fallback also failed: {}", failed, handshake_error,
                                     relayed.error().message));
  }
  ConnectionRecord rec(std::move(*relayed));
  rec.direct = false;
  rec.transport = label;
  co_return rec;
}

// Marks the session's stream as direct or relayed once the handshake has bound it.
asio::awaitable<void> finish_webrtc(RendezvousInputs& in, ConnectionRecord& rec) {
  if (std::string_view(rec.transport) == "WebRTC" && has_offer(in)) {
    rec.direct = webrtc_route_direct(co_await in.webrtc->get()->is_relayed_route());
  }
  settle_offer(in, &rec);
}

// How long the direct roads get, from the peer's NAT and the failures so far.
asio::awaitable<uint64_t> punch_timeout_for(const rendezvous::PunchHoleResponse& ph, const Working& w,
                                            NatType own_nat, const SharedSessionConfig& cell) {
  const NatType peer_nat = ph.has_nat_type() ? known_nat_type(static_cast<int32_t>(ph.nat_type()))
                                             : NatType::UNKNOWN_NAT;
  const bool is_local = ph.has_is_local() && ph.is_local();
  const uint64_t elapsed = ms_since(w.start);
  WLOG_INFO("{} ms used to {} punch hole, relay_server: {}, {}", elapsed, w.transports, ph.relay_server,
            is_local ? std::string("is_local: true") : fmt::format("nat_type: {}", static_cast<int32_t>(peer_nat)));
  PunchTimeoutInputs t{.is_local = is_local,
                       .peer_nat = peer_nat,
                       .relay_server_empty = ph.relay_server.empty(),
                       .own_nat = own_nat,
                       .elapsed_ms = elapsed,
                       .direct_failures = cell->read([](const SessionConfig& c) { return c.config.direct_failures; })};
  if (!is_local && peer_nat == NatType::ASYMMETRIC && !t.relay_server_empty && own_nat == NatType::UNKNOWN_NAT) {
    t.own_nat = co_await own_nat_type();
  }
  co_return punch_timeout_ms(t);
}

// The UDP sockets aimed at the peer's punched addresses; the inputs give theirs up.
struct PunchedSockets {
  UdpSocket udp;
  UdpSocket v6;
};

asio::awaitable<PunchedSockets> aim_punched_sockets(RendezvousInputs& in, const rendezvous::PunchHoleResponse& ph,
                                                    const wyq_common::SocketAddr& peer, uint16_t udp_port) {
  PunchedSockets s;
  // UDP: udp_port known, a socket, and the peer answered over UDP.
  if (udp_port != 0 && in.udp && ph.is_udp) s.udp = in.udp;
  if (s.udp) {
    if (auto c = co_await connect_udp(s.udp, peer); !c) WLOG_DEBUG("udp connect to {}: {}", peer.to_string(), c.error().message);
  }
  if (in.ipv6) {
    const auto addr6 = wyq_common::AddrMangle::decode(span_of(ph.socket_addr_v6));
    if (addr6.port != 0) {
      s.v6 = in.ipv6;
      if (auto c = co_await connect_udp(s.v6, addr6); !c) WLOG_DEBUG("ipv6 connect to {}: {}", addr6.to_string(), c.error().message);
    }
  }
  in.udp.reset();
  in.ipv6.reset();
  co_return s;
}

std::vector<Attempt> direct_attempts(const Working& w, const wyq_common::SocketAddr& peer, const PunchedSockets& s,
                                     uint64_t timeout) {
  std::vector<Attempt> attempts;
  if (w.tcp_punch) {
    attempts.push_back([peer = wyq_common::to_endpoint(peer), local = w.rendezvous_local, timeout] {
      return tcp_punch_attempt(peer, local, timeout);
    });
  }
  if (s.udp) attempts.push_back([udp = s.udp, timeout] { return attempt_of("UDP", true, timeout, udp); });
  if (s.v6) attempts.push_back([v6 = s.v6, timeout] { return attempt_of("IPv6", true, timeout, v6); });
  return attempts;
}

// WebRTC against the direct roads, or whichever road there is.
asio::awaitable<Result<ConnectionRecord>> race_roads(RendezvousInputs& in, std::vector<Attempt> attempts,
                                                     uint64_t timeout) {
  Result<ConnectionRecord> won = make_error("No direct transport available");
  if (has_offer(in)) {
    Attempt leg = webrtc_leg(in, webrtc_punch_timeout(timeout));
    if (attempts.empty()) {
      won = co_await leg();
    } else {
      won = co_await race_webrtc_with_fallback(std::move(attempts), std::move(leg), relay_fallback_delay());
    }
  } else if (!attempts.empty()) {
    won = co_await run_first_success(std::move(attempts));
  }
  co_return won;
}

// No direct road won (or a relay was asked for): the peer's relay server.
asio::awaitable<Result<ConnectionRecord>> relay_instead(const rendezvous::PunchHoleResponse& ph,
                                                        const RendezvousInputs& in, const Working& w, bool secure,
                                                        const SharedSessionConfig& cell) {
  if (ph.relay_server.empty()) co_return make_error("Failed to make direct connection to remote desktop");
  auto relayed = co_await request_relay_via_rendezvous(ph.relay_server, in.peer_id, w.server, in.key, in.token, secure,
                                                       in.conn_type);
  if (!relayed) {
    cell->set_direct(RoadKind::Relayed);
    co_return make_error(fmt::format("Failed to connect via relay server: {}", relayed.error().message));
  }
  ConnectionRecord rec(std::move(*relayed));
  rec.direct = false;
  rec.transport = "Relay";
  co_return rec;
}

// The handshake on the winning road; a WebRTC stream, or a punched road that broke
// before the peer's first frame, falls back to the relay.
asio::awaitable<Result<ConnectionRecord>> handshake_or_relay(ConnectionRecord won, bool webrtc_won,
                                                             const std::vector<uint8_t>& signed_pk,
                                                             RendezvousInputs& in, const Working& w,
                                                             const rendezvous::PunchHoleResponse& ph,
                                                             const SharedSessionConfig& cell) {
  const bool winner_direct = won.direct;
  const std::string winner = won.transport;
  auto done = co_await finish_handshake(std::move(won), signed_pk, in);
  if (done) co_return done;
  // Under load a TCP punch's connection was reset before the server spoke: the relay still works.
  const bool road_failed = winner_direct && !webrtc_won && ended_before_first_frame(done.error());
  if (!(webrtc_won || road_failed) || ph.relay_server.empty()) {
    cell->set_direct(road_kind(winner_direct));
    co_return std::unexpected(done.error());
  }
  drop_offer(in);
  auto relayed = co_await relay_after_failed_handshake(in, w, ph.relay_server, !signed_pk.empty(),
                                                       done.error().message, "Relay", winner);
  if (!relayed) {
    cell->set_direct(road_kind(winner_direct));
    co_return std::unexpected(relayed.error());
  }
  done = co_await finish_handshake(std::move(*relayed), signed_pk, in);
  if (!done) cell->set_direct(RoadKind::Relayed);
  co_return done;
}

asio::awaitable<Result<ConnectionRecord>> punch_branch(RendezvousInputs in, client::session::Session session,
                                                       Working w, std::optional<rendezvous::PunchHoleResponse> ph,
                                                       NatType own_nat, uint16_t udp_port) {
  const SharedSessionConfig cell = session.config();
  // Named: gcc 12 destroys a conditional's temporary twice inside co_await.
  const std::string answer = ph ? ph->webrtc_sdp_answer : std::string();
  co_await apply_webrtc_answer(in, w, answer, false);
  // Unless the ICE relay took it, nothing more goes over the rendezvous connection.
  w.rendezvous.reset();
  wyq_common::SocketAddr peer{};
  if (ph) peer = wyq_common::AddrMangle::decode(span_of(ph->socket_addr));
  if (!ph || peer.port == 0) {
    stop_ice_relay(w);
    drop_offer(in);
    co_return make_error(kNoAnswer);
  }
  const uint64_t timeout = co_await punch_timeout_for(*ph, w, own_nat, cell);
  WLOG_INFO("peer address: {}, timeout: {}", peer.to_string(), timeout);
  PunchedSockets sockets = co_await aim_punched_sockets(in, *ph, peer, udp_port);
  WLOG_INFO("{} Hole Punched {} = {}", w.transports, in.peer_id, peer.to_string());

  const bool request_relay = cell->request_relay();
  const auto attempts_start = Clock::now();
  // A forced relay dials the peer directly on no road but WebRTC, whose ICE is
  // then relay-only.
  std::vector<Attempt> attempts;
  if (!request_relay) attempts = direct_attempts(w, peer, sockets, timeout);
  sockets = {};
  Result<ConnectionRecord> won = co_await race_roads(in, std::move(attempts), timeout);
  stop_ice_relay(w);
  const bool webrtc_won = won && std::string_view(won->transport) == "WebRTC";
  if (!webrtc_won) drop_offer(in);
  std::vector<uint8_t> signed_pk(ph->pk.data(), ph->pk.data() + ph->pk.size());
  if (!won || (request_relay && !webrtc_won)) {
    won = co_await relay_instead(*ph, in, w, !signed_pk.empty(), cell);
    if (!won) co_return won;
  }
  WLOG_INFO("{} ms used to establish {} connection with {} punch", ms_since(attempts_start), won->transport,
            w.transports);
  auto done = co_await handshake_or_relay(std::move(*won), webrtc_won, signed_pk, in, w, *ph, cell);
  if (!done) co_return done;
  co_await finish_webrtc(in, *done);
  WLOG_DEBUG("{} punch secure_connection ok", w.transports);
  done->record_direct_failure = true;
  done->feedback = ph->feedback;
  done->rendezvous_server = w.server;
  co_return done;
}

asio::awaitable<Result<ConnectionRecord>> relay_branch(RendezvousInputs in, client::session::Session session, Working w,
                                                       rendezvous::RelayResponse rr) {
  WLOG_INFO("relay requested from peer, time used: {} ms, relay_server: {}", ms_since(w.start), rr.relay_server);
  w.start = Clock::now();
  std::vector<Attempt> attempts;
  if (in.ipv6) {
    const auto addr6 = wyq_common::AddrMangle::decode(span_of(rr.socket_addr_v6));
    if (addr6.port != 0 && co_await connect_udp(in.ipv6, addr6)) {
      attempts.push_back([v6 = in.ipv6] { return attempt_of("IPv6", true, kConnectTimeoutMs, v6); });
    }
    in.ipv6.reset();
  }
  std::vector<uint8_t> signed_pk;
  if (rr.has_pk()) signed_pk.assign(rr.pk().data(), rr.pk().data() + rr.pk().size());
  // The rendezvous connection, unless the ICE relay takes it, stays open until the attempt ends.
  co_await apply_webrtc_answer(in, w, rr.webrtc_sdp_answer, true);
  const bool ipv4 = w.rendezvous_local && w.rendezvous_local->address().is_v4();
  const char* label = wyq_common::config::Config::get_option("allow-websocket") == "Y" ? "WebSocket" : "Relay";
  attempts.push_back([uuid = rr.uuid, relay = rr.relay_server, id = in.peer_id, key = in.key, ipv4,
                      kind = in.conn_type, label] { return relay_attempt(uuid, relay, id, key, ipv4, kind, label); });
  Result<ConnectionRecord> won = make_error("No direct transport available");
  if (has_offer(in) && !session.config()->immediate_relay()) {
    won = co_await race_webrtc_with_fallback(std::move(attempts), webrtc_leg(in, kConnectTimeoutMs),
                                             relay_fallback_delay());
  } else {
    if (has_offer(in)) attempts.push_back(webrtc_leg(in, kConnectTimeoutMs));
    won = co_await run_first_success(std::move(attempts));
  }
  stop_ice_relay(w);
  const bool webrtc_won = won && std::string_view(won->transport) == "WebRTC";
  if (!webrtc_won) drop_offer(in);
  if (!won) co_return std::unexpected(won.error());
  WLOG_INFO("{} ms used to establish {} connection", ms_since(w.start), won->transport);
  auto done = co_await finish_handshake(std::move(*won), signed_pk, in);
  if (!done && webrtc_won) {
    drop_offer(in);
    const char* fallback_label = wyq_common::config::allow_websocket() ? "WebSocket" : "Relay";
    auto relayed = co_await relay_after_failed_handshake(in, w, rr.relay_server, !signed_pk.empty(),
                                                         done.error().message, fallback_label);
    if (!relayed) co_return std::unexpected(relayed.error());
    done = co_await finish_handshake(std::move(*relayed), signed_pk, in);
  }
  if (!done) co_return std::unexpected(done.error());
  co_await finish_webrtc(in, *done);
  done->record_direct_failure = false;
  done->feedback = rr.feedback;
  done->rendezvous_server = w.server;
  co_return done;
}

}  // namespace

rendezvous::NatType known_nat_type(int32_t value) {
  return value >= 0 && value <= 2 ? static_cast<NatType>(value) : NatType::UNKNOWN_NAT;
}

rendezvous::PunchHoleRequest build_punch_hole_request(const PunchRequestInputs& in) {
  rendezvous::PunchHoleRequest r;
  r.id = in.peer_id;
  r.nat_type = in.request_relay ? NatType::SYMMETRIC : known_nat_type(in.own_nat_type);
  r.licence_key = in.key;
  r.conn_type = static_cast<rendezvous::ConnType>(static_cast<int32_t>(in.conn_type));
  r.token = in.token;
  r.version = kPunchRequestVersion;
  r.udp_port = in.udp_port;
  r.force_relay = in.request_relay;
  r.upnp_port = 0;
  r.socket_addr_v6 = base::wire::Bytes(std::span<const uint8_t>(in.ipv6_addr));
  r.webrtc_sdp_offer = in.webrtc_offer;
  return r;
}

std::string transport_list(bool udp, bool tcp, bool ipv6, bool webrtc) {
  std::string out;
  auto add = [&](const char* label) {
    if (!out.empty()) out += '+';
    out += label;
  };
  if (udp) add("UDP");
  if (tcp) add("TCP");
  if (ipv6) add("IPv6");
  if (webrtc) add("WebRTC");
  return out.empty() ? "Relay" : out;
}

std::string punch_failure_text(const rendezvous::PunchHoleResponse& answer) {
  if (!answer.other_failure.empty()) return answer.other_failure;
  switch (static_cast<int32_t>(answer.failure)) {
    case 0: return "ID does not exist";
    case 2: return "Remote desktop is offline";
    case 3: return "Key mismatch";
    case 4: return "Key overuse";
    default: return "other punch hole failure";
  }
}

uint64_t punch_timeout_ms(const PunchTimeoutInputs& in) {
  constexpr uint64_t kFloor = 1000;
  constexpr uint64_t kLong = kConnectTimeoutMs;
  if (in.is_local || in.peer_nat == NatType::SYMMETRIC) return kFloor;
  if (in.relay_server_empty) return kLong;
  auto unknown = [&] { return std::max(kFloor, in.elapsed_ms * (in.direct_failures == 0 ? 6 : 3)); };
  if (in.peer_nat != NatType::ASYMMETRIC) return unknown();
  switch (in.own_nat) {
    case NatType::ASYMMETRIC: return in.direct_failures == 0 ? kLong : std::max(kFloor, in.elapsed_ms * 6);
    case NatType::SYMMETRIC: return kFloor;
    default: return unknown();
  }
}

uint64_t nat_test_wait_budget_ms(uint64_t connect_ms) { return connect_ms < 100 ? 400 : connect_ms / 2; }

asio::awaitable<Result<ConnectionRecord>> Client::connect_via_rendezvous(RendezvousInputs in,
                                                                          client::session::Session session) {
  const SharedSessionConfig cell = session.config();
  Working w;
  w.start = Clock::now();
  w.server = in.server;
  uint64_t connect_ms = 0;
  auto stream = co_await open_rendezvous(in, w, connect_ms);
  if (!stream) co_return std::unexpected(stream.error());
  w.rendezvous.emplace(std::move(*stream));
  w.rendezvous_local = w.rendezvous->local_addr();

  const NatType own_nat = co_await own_nat_type();
  const auto wait_from = Clock::now();
  const bool key_and_token = !in.key.empty() && !in.token.empty();
  bool secured = false;
  if (has_offer(in)) {
    auto signalling = co_await secure_signalling(in, w);
    if (!signalling) co_return std::unexpected(signalling.error());
    secured = *signalling;
  }
  if (!secured && key_and_token) {
    if (auto s = co_await common::secure_tcp(*w.rendezvous, in.key); !s) {
      co_return make_error(fmt::format("Failed to secure tcp: {}", s.error().message));
    }
  }
  if (in.udp_port && !key_and_token) {
    const uint64_t budget = nat_test_wait_budget_ms(connect_ms);
    while (true) {
      if (in.udp_port->get() != 0) break;
      if (ms_since(wait_from) > budget) break;
      co_await wyq_common::sleep(0.001f);
    }
  }
  if (in.nat_test_stop) in.nat_test_stop->fire();
  const uint16_t udp_port = in.udp_port ? in.udp_port->get() : 0;
  const std::string offer = has_offer(in) ? in.webrtc->get()->local_endpoint() : std::string();
  // With an offer the TCP punch stays out: WebRTC is the road for a punched peer.
  w.tcp_punch = punch_options() && offer.empty();
  w.transports = transport_list(udp_port != 0, w.tcp_punch, in.ipv6 != nullptr, !offer.empty());
  w.pending = PendingIceCandidates(has_offer(in) ? in.webrtc->get()->session_key() : std::string());
  PunchRequestInputs req{.peer_id = in.peer_id,
                         .key = in.key,
                         .token = in.token,
                         .conn_type = in.conn_type,
                         .request_relay = cell->request_relay(),
                         .own_nat_type = static_cast<int32_t>(own_nat),
                         .udp_port = udp_port,
                         .ipv6_addr = in.ipv6_addr,
                         .webrtc_offer = offer};
  rendezvous::RendezvousMessage msg;
  msg.mut_punch_hole_request() = build_punch_hole_request(req);
  const std::string local = w.rendezvous_local ? endpoint_text(*w.rendezvous_local) : std::string("?");
  auto answer = co_await request_tries(*w.rendezvous, msg, w.transports, local, in.peer_id, w.pending);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->relay) {
    co_return co_await relay_branch(std::move(in), std::move(session), std::move(w), std::move(*answer->relay));
  }
  co_return co_await punch_branch(std::move(in), std::move(session), std::move(w), std::move(answer->punch), own_nat,
                                  udp_port);
}

}  // namespace client
