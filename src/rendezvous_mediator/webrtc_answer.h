#pragma once

// The controlled side's answer to a WebRTC offer that came with a punch-hole
// request: whether to answer, the answering stream, the registration of its
// session for the peer's candidates, and the accept that turns the connected
// stream into a server connection. At most 16 answers are in flight.
//
// The tasks run on the server's event loop; only the close of a failed answerer
// runs on the WebRTC runtime.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "incoming/incoming.h"
#include "rendezvous.wyq.h"
#include "rendezvous_mediator/ice_candidates.h"
#include "rendezvous_mediator/mediator.h"
#include "rendezvous_mediator/requests.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"

namespace rendezvous_mediator {

inline constexpr uint64_t WEBRTC_ANSWER_TIMEOUT_MS = wyq_common::config::CONNECT_TIMEOUT_MS;
inline constexpr uint64_t WEBRTC_CONNECT_WAIT_MS = wyq_common::config::CONNECT_TIMEOUT_MS;

// True only for a "webrtc://" offer whose JSON object has "ice_policy":"all".
bool offer_allows_all_candidates(std::string_view offer);

struct WebRtcAnswerPlan {
  bool answer = false;
  bool relay_only = false;
};
// No offer or a proxy: no answer. A relay-only offer (force_relay without
// "ice_policy":"all") is answered only when a TURN server is configured.
WebRtcAnswerPlan plan_webrtc_answer(std::string_view offer, bool force_relay);

// The answering end of one WebRTC session, as the answer and the accept use it.
class AnsweringPeer {
 public:
  virtual ~AnsweringPeer() = default;
  virtual std::string local_endpoint() const = 0;  // the answer text
  virtual std::string session_key() const = 0;
  // The source of the local candidates, once; nothing when it was taken before
  // (a stream reused for a repeated offer).
  virtual std::optional<NextCandidate> take_local_candidates() = 0;
  virtual asio::awaitable<wyq_common::Result<void>> add_remote_candidate(std::string candidate) = 0;
  virtual asio::awaitable<wyq_common::Result<void>> wait_connected(uint64_t ms) = 0;
  // The session's transport stream for the server connection.
  virtual wyq_common::Stream stream() = 0;
  virtual asio::awaitable<wyq_common::Result<void>> close() = 0;
  // Where a failed answerer is closed; nothing without the WebRTC runtime.
  virtual std::optional<asio::any_io_executor> io_executor() = 0;
};
using AnsweringPeerPtr = std::shared_ptr<AnsweringPeer>;

using CreateAnsweringPeer = std::function<asio::awaitable<wyq_common::Result<AnsweringPeerPtr>>(
    std::string offer, uint64_t timeout_ms, bool relay_only)>;
// The WebRTC stream on its runtime, unless a test installed another maker.
CreateAnsweringPeer answering_peer_maker();
void set_answering_peer_maker_for_tests(CreateAnsweringPeer maker);

struct WebRtcAnswerTimings {
  uint64_t answer_timeout_ms = WEBRTC_ANSWER_TIMEOUT_MS;
  uint64_t connect_wait_ms = WEBRTC_CONNECT_WAIT_MS;
};
void set_webrtc_answer_timings(WebRtcAnswerTimings timings);
WebRtcAnswerTimings webrtc_answer_timings();

// The answer text for the request's offer, empty when none was made. Starts the
// session's tasks on the caller's executor; never fails.
asio::awaitable<std::string> answer_webrtc_offer(const RendezvousMediator& mediator,
                                                 const incoming::ConnectionHostPtr& conn_host,
                                                 const rendezvous::PunchHole& request);

// Owns an answered session: waits for the connection, removes its own candidate
// route, then serves the connection (slot given back once connected) or closes the
// failed peer (slot given back after the close).
asio::awaitable<void> accept_webrtc_stream(incoming::ConnectionHostPtr conn_host, AnsweringPeerPtr peer,
                                           std::string session_key, uint64_t route_token,
                                           asio::ip::tcp::endpoint peer_addr, incoming::ControlData control,
                                           PunchSlot slot);
// Closes the peer of a failed accept, then gives its slot back.
asio::awaitable<void> close_failed_answerer(AnsweringPeerPtr peer, PunchSlot slot);

}  // namespace rendezvous_mediator
