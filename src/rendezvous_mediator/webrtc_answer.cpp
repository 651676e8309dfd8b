// The answer to a WebRTC offer and the accept of the answered session.

#include "rendezvous_mediator/webrtc_answer.h"

#include <mutex>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/webrtc/ice_servers.h"
#include "wyq_common/webrtc/signalling.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::Result;
using wyq_common::config::Config;

struct Settings {
  std::shared_mutex mu;
  CreateAnsweringPeer maker;
  WebRtcAnswerTimings timings;
};
Settings& SETTINGS() {
  static Settings s;
  return s;
}

incoming::ControlData control_of(const rendezvous::PunchHole& r) {
  incoming::ControlData c;
  if (r.control_permissions) c.control_permissions = *r.control_permissions;
  if (r.controlled_context) c.controlled_context = *r.controlled_context;
  return c;
}

CreateAnsweringPeer stream_maker();

}  // namespace

bool offer_allows_all_candidates(std::string_view offer) {
  auto json = wyq_common::webrtc::decode_endpoint(offer);
  return json && wyq_common::webrtc::offer_allows_all_candidates(*json);
}

WebRtcAnswerPlan plan_webrtc_answer(std::string_view offer, bool force_relay) {
  WebRtcAnswerPlan plan;
  if (offer.empty() || Config::is_proxy_configured()) return plan;
  plan.relay_only = force_relay && !offer_allows_all_candidates(offer);
  plan.answer = !plan.relay_only || wyq_common::webrtc::load_ice_servers();
  return plan;
}

CreateAnsweringPeer answering_peer_maker() {
  {
    std::shared_lock lock(SETTINGS().mu);
    if (SETTINGS().maker) return SETTINGS().maker;
  }
  return stream_maker();
}

void set_answering_peer_maker_for_tests(CreateAnsweringPeer maker) {
  std::unique_lock lock(SETTINGS().mu);
  SETTINGS().maker = std::move(maker);
}

void set_webrtc_answer_timings(WebRtcAnswerTimings timings) {
  std::unique_lock lock(SETTINGS().mu);
  SETTINGS().timings = timings;
}

WebRtcAnswerTimings webrtc_answer_timings() {
  std::shared_lock lock(SETTINGS().mu);
  return SETTINGS().timings;
}

asio::awaitable<std::string> answer_webrtc_offer(const RendezvousMediator& mediator, const ServerPtr& server,
                                                 const rendezvous::PunchHole& request) {
  const WebRtcAnswerPlan plan = plan_webrtc_answer(request.webrtc_sdp_offer, request.force_relay);
  if (!plan.answer) co_return std::string{};
  auto slot = PunchSlot::take(WEBRTC_ANSWERERS_IN_FLIGHT(), MAX_WEBRTC_ANSWERERS);
  if (!slot) {
    log_refused_punch(PunchKind::WebRtc, WEBRTC_ANSWERERS_IN_FLIGHT().load());
    co_return std::string{};
  }
  const WebRtcAnswerTimings timings = webrtc_answer_timings();
  auto made = co_await answering_peer_maker()(request.webrtc_sdp_offer, timings.answer_timeout_ms, plan.relay_only);
  if (!made) {
    WLOG_WARN("failed to create WebRTC answer: {}", made.error().message);
    co_return std::string{};
  }
  AnsweringPeerPtr peer = std::move(*made);
  std::string answer = peer->local_endpoint();
  std::string session_key = peer->session_key();
  auto local_candidates = peer->take_local_candidates();
  // A stream reused for a repeated offer already has its tasks.
  if (!local_candidates) co_return answer;

  RemoteCandidateQueue remote;
  const uint64_t token = PENDING_ICE_SESSIONS().insert(session_key, std::move(remote.tx));

  auto ex = co_await asio::this_coro::executor;
  AddRemoteCandidate add = [peer](std::string candidate) { return peer->add_remote_candidate(std::move(candidate)); };
  asio::co_spawn(ex, apply_remote_ice_candidates(std::move(add), std::move(remote.rx)), asio::detached);
  const auto peer_addr = wyq_common::to_endpoint(
      wyq_common::AddrMangle::decode(std::span<const uint8_t>(request.socket_addr.data(), request.socket_addr.size())));
  asio::co_spawn(
      ex, accept_webrtc_stream(server, peer, session_key, token, peer_addr, control_of(request), std::move(*slot)),
      asio::detached);
  std::vector<uint8_t> socket_addr(request.socket_addr.data(), request.socket_addr.data() + request.socket_addr.size());
  asio::co_spawn(
      ex,
      send_ice_candidates(std::move(session_key), mediator.host, std::move(*local_candidates), std::move(socket_addr)),
      asio::detached);
  co_return answer;
}

asio::awaitable<void> close_failed_answerer(AnsweringPeerPtr peer, PunchSlot slot) {
  if (auto closed = co_await peer->close(); !closed) WLOG_DEBUG("WebRTC close failed: {}", closed.error().message);
  slot.release();
}

asio::awaitable<void> accept_webrtc_stream(ServerPtr server, AnsweringPeerPtr peer, std::string session_key,
                                           uint64_t route_token, asio::ip::tcp::endpoint peer_addr,
                                           incoming::ControlData control, PunchSlot slot) {
  auto connected = co_await peer->wait_connected(webrtc_answer_timings().connect_wait_ms);
  PENDING_ICE_SESSIONS().remove(session_key, route_token);
  if (!connected) {
    WLOG_WARN("webrtc wait_connected failed: {}", connected.error().message);
    if (auto io = peer->io_executor()) {
      asio::co_spawn(*io, close_failed_answerer(std::move(peer), std::move(slot)), asio::detached);
    } else {
      slot.release();
    }
    co_return;
  }
  slot.release();
  auto served =
      co_await incoming::create_tcp_connection(std::move(server), peer->stream(), peer_addr, true, std::move(control));
  if (!served) WLOG_WARN("failed to create WebRTC server connection: {}", served.error().message);
  (void)co_await peer->close();
}

namespace {

CreateAnsweringPeer stream_maker() {
  return [](std::string, uint64_t, bool) -> asio::awaitable<Result<AnsweringPeerPtr>> {
    co_return wyq_common::make_error("WebRTC is not available");
  };
}

}  // namespace

}  // namespace rendezvous_mediator
