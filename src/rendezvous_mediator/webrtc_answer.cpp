// The answer to a WebRTC offer and the accept of the answered session.

#include "rendezvous_mediator/webrtc_answer.h"

#include <mutex>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/timeout.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/webrtc/ice_servers.h"
#include "wyq_common/webrtc/signalling.h"
#include "wyq_common/webrtc/stack/peer_connection.h"
#include "wyq_common/webrtc/webrtc_stream.h"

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
  // Never destroyed, for the same reason as the ICE registry.
  static Settings& s = *new Settings;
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

asio::awaitable<std::string> answer_webrtc_offer(const RendezvousMediator& mediator,
                                                 const incoming::ConnectionHostPtr& conn_host,
                                                 const rendezvous::PunchHole& request) {
  const WebRtcAnswerPlan plan = plan_webrtc_answer(request.webrtc_sdp_offer, request.force_relay);
  if (!plan.answer) co_return std::string{};
  auto slot = PunchSlot::take(WEBRTC_ANSWERERS_IN_FLIGHT(), MAX_WEBRTC_ANSWERERS);
  if (!slot) {
    log_refused_punch(PunchKind::WebRtc, WEBRTC_ANSWERERS_IN_FLIGHT().load());
    co_return std::string{};
  }
  const WebRtcAnswerTimings timings = webrtc_answer_timings();
  // The stream's step limit and the wait for its set-up are the same limit.
  auto made = co_await wyq_common::timeout(
      timings.answer_timeout_ms,
      answering_peer_maker()(request.webrtc_sdp_offer, timings.answer_timeout_ms, plan.relay_only));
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
      ex, accept_webrtc_stream(conn_host, peer, session_key, token, peer_addr, control_of(request), std::move(*slot)),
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

asio::awaitable<void> accept_webrtc_stream(incoming::ConnectionHostPtr conn_host, AnsweringPeerPtr peer,
                                           std::string session_key, uint64_t route_token,
                                           asio::ip::tcp::endpoint peer_addr, incoming::ControlData control,
                                           PunchSlot slot) {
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
  auto served = co_await incoming::create_tcp_connection(std::move(conn_host), peer->stream(), peer_addr, true,
                                                         std::move(control));
  if (!served) WLOG_WARN("failed to create WebRTC server connection: {}", served.error().message);
  (void)co_await peer->close();
}

namespace {

// The answering WebRTC stream of the transport.
class StreamPeer final : public AnsweringPeer {
 public:
  explicit StreamPeer(wyq_common::webrtc::WebRtcStream stream) : stream_(std::move(stream)) {}

  std::string local_endpoint() const override { return stream_.local_endpoint(); }
  std::string session_key() const override { return stream_.session_key(); }
  std::optional<NextCandidate> take_local_candidates() override {
    auto rx = stream_.take_candidate_rx();
    if (!rx) return std::nullopt;
    auto shared = std::make_shared<wyq_common::webrtc::CandidateReceiver>(std::move(*rx));
    return NextCandidate([shared] { return shared->next(); });
  }
  asio::awaitable<Result<void>> add_remote_candidate(std::string candidate) override {
    co_return wyq_common::webrtc::add_remote_ice_candidates(stream_, candidate);
  }
  asio::awaitable<Result<void>> wait_connected(uint64_t ms) override { return stream_.wait_connected(ms); }
  wyq_common::Stream stream() override {
    return wyq_common::Stream(std::make_unique<wyq_common::webrtc::WebRtcStream>(stream_.clone()));
  }
  asio::awaitable<Result<void>> close() override {
    co_await stream_.close();
    co_return Result<void>{};
  }
  std::optional<asio::any_io_executor> io_executor() override {
    auto runtime = wyq_common::webrtc::stack::io_runtime();
    if (!runtime) return std::nullopt;
    return runtime->io.get_executor();
  }

 private:
  wyq_common::webrtc::WebRtcStream stream_;
};

CreateAnsweringPeer stream_maker() {
  return [](std::string offer, uint64_t timeout_ms, bool relay_only) -> asio::awaitable<Result<AnsweringPeerPtr>> {
    auto made = co_await wyq_common::webrtc::run_on_io_runtime(std::move(offer), timeout_ms, relay_only);
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return std::make_shared<StreamPeer>(std::move(*made));
  };
}

}  // namespace

}  // namespace rendezvous_mediator
