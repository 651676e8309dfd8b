#include "client/connect/ice_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <list>
#include <optional>
#include <utility>

#include "rendezvous.wyq.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

using Clock = wyq_common::WaitClock::Clock;

enum class SendOutcome { Sent, TimedOut, Failed };

struct Sent {
  Clock::time_point at;
  rendezvous::RendezvousMessage message;
};

wyq_common::LogThrottle& add_failure_throttle() {
  static wyq_common::LogThrottle throttle(std::chrono::seconds(60));
  return throttle;
}

asio::awaitable<std::pair<SendOutcome, std::string>> send_limited(wyq_common::Stream& stream,
                                                                  const rendezvous::RendezvousMessage& message,
                                                                  wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto which = co_await (stream.send(message) || clock.wait_for(std::chrono::milliseconds(kIceSendLimitMs)));
  if (which.index() == 1) co_return std::pair{SendOutcome::TimedOut, std::string()};
  const auto& sent = std::get<0>(which);
  if (!sent) co_return std::pair{SendOutcome::Failed, sent.error().message};
  co_return std::pair{SendOutcome::Sent, std::string()};
}

asio::awaitable<void> relay_candidates(wyq_common::Stream stream, std::string peer_id, std::string session_key,
                                       std::shared_ptr<IceStream> webrtc, std::shared_ptr<LocalCandidates> local,
                                       StopReceiver stop, wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  std::list<Sent> sent;
  for (;;) {
    if (stop_requested(stop)) co_return;

    while (local) {
      std::optional<std::string> candidate;
      local->try_receive([&](std::error_code ec, std::string text) {
        if (!ec) candidate = std::move(text);
      });
      if (!candidate) {
        if (!local->is_open()) local.reset();
        break;
      }
      if (candidate->empty()) {
        local.reset();
        break;
      }
      rendezvous::RendezvousMessage message;
      auto& ice = message.mut_ice_candidate();
      ice.id = peer_id;
      ice.session_key = session_key;
      ice.candidate = std::move(*candidate);
      const auto [outcome, error] = co_await send_limited(stream, message, clock);
      if (outcome == SendOutcome::TimedOut) {
        WLOG_WARN("WebRTC ICE candidate send timed out");
        co_return;
      }
      if (outcome == SendOutcome::Failed) {
        WLOG_WARN("failed to send WebRTC ICE candidate: {}", error);
        co_return;
      }
      sent.push_back(Sent{clock.now(), std::move(message)});
    }

    // Candidates travel as single datagrams somewhere on the path: one more copy
    // each, and never a third.
    const auto now = clock.now();
    for (auto it = sent.begin(); it != sent.end();) {
      if (now - it->at < std::chrono::milliseconds(kIceResendAfterMs)) {
        ++it;
        continue;
      }
      const rendezvous::RendezvousMessage message = std::move(it->message);
      it = sent.erase(it);
      const auto [outcome, error] = co_await send_limited(stream, message, clock);
      if (outcome == SendOutcome::TimedOut) {
        WLOG_WARN("WebRTC ICE candidate re-send timed out");
        co_return;
      }
      if (outcome == SendOutcome::Failed) {
        WLOG_WARN("failed to re-send WebRTC ICE candidate: {}", error);
        co_return;
      }
    }

    auto which = co_await (stream.next() || clock.wait_for(std::chrono::milliseconds(kIceReadWaitMs)));
    if (which.index() == 1) continue;
    auto& item = std::get<0>(which);
    if (!item) co_return;
    if (!*item) {
      WLOG_DEBUG("WebRTC ICE bridge socket read ended: {}", item->error().message);
      co_return;
    }
    auto message = rendezvous::RendezvousMessage::parse_from_bytes(**item);
    if (!message || !message->has_ice_candidate()) continue;
    const auto& ice = message->ice_candidate();
    if (session_key.empty() || ice.session_key != session_key || ice.candidate.empty()) continue;
    if (auto added = webrtc->add_remote_ice_candidates(ice.candidate); !added) {
      const auto [allowed, count] = add_failure_throttle().should_log_at(clock.now());
      if (allowed) WLOG_WARN("failed to add {} WebRTC ICE candidate(s), last: {}", count, added.error().message);
    }
  }
}

}  // namespace

StopSender send_ice_candidates(asio::any_io_executor ex, wyq_common::Stream rendezvous, std::string peer_id,
                               std::string session_key, std::shared_ptr<IceStream> webrtc,
                               std::shared_ptr<LocalCandidates> local, wyq_common::WaitClock& clock) {
  auto stop = make_stop_signal(ex);
  asio::co_spawn(ex,
                 relay_candidates(std::move(rendezvous), std::move(peer_id), std::move(session_key), std::move(webrtc),
                                  std::move(local), std::move(stop.receiver), clock),
                 asio::detached);
  return std::move(stop.sender);
}

}  // namespace client
