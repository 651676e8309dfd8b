#pragma once

// The controlling side's WebRTC leg: the offering stream as the rendezvous attempt
// sees it, the peer's candidates that come before its answer, and the attempt that
// waits for the data channel. The attempt owns the offer: every path that drops it
// unused (no answer, a lost race, a failed wait or handshake) closes its peer
// connection, since dropping a stream never does.
// Everything here runs on the session's event loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/connect/ice_relay.h"
#include "rendezvous.wyq.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"

namespace client {

struct ConnectionRecord;

// What the attempt needs of the offering stream.
class WebRtcOffer : public IceStream {
 public:
  virtual const std::string& session_key() const = 0;
  // The offer as endpoint text, sent in the request.
  virtual const std::string& local_endpoint() const = 0;
  virtual asio::awaitable<Result<void>> set_remote_endpoint(std::string answer) = 0;
  // The local candidates, once, as a channel on `ex`; null when already taken.
  virtual std::shared_ptr<LocalCandidates> take_local_candidates(const asio::any_io_executor& ex) = 0;
  virtual asio::awaitable<Result<void>> wait_connected(uint64_t timeout_ms) = 0;
  // Whether the selected pair runs through a relay; nullopt when none is selected.
  virtual asio::awaitable<std::optional<bool>> is_relayed_route() = 0;
  // A stream for the session, sharing the peer connection.
  virtual wyq_common::Stream session_stream() = 0;
  // Closes the peer connection in the background.
  virtual void close() = 0;
};

// Holds an offer and closes it when dropped, unless it was handed on.
class OfferOwner {
 public:
  explicit OfferOwner(std::shared_ptr<WebRtcOffer> offer) : offer_(std::move(offer)) {}
  OfferOwner(const OfferOwner&) = delete;
  OfferOwner& operator=(const OfferOwner&) = delete;
  ~OfferOwner() { abandon(); }

  WebRtcOffer* get() const { return offer_.get(); }
  const std::shared_ptr<WebRtcOffer>& shared() const { return offer_; }
  explicit operator bool() const { return offer_ != nullptr; }
  void abandon() {
    if (auto o = std::exchange(offer_, nullptr)) o->close();
  }
  // The session took the stream: nothing to close any more.
  void hand_on() { offer_.reset(); }

 private:
  std::shared_ptr<WebRtcOffer> offer_;
};

// The peer's candidates for our session key that arrive before the answer,
// oldest first; the oldest goes when the buffer is full.
class PendingIceCandidates {
 public:
  static constexpr size_t kLimit = 64;
  enum class Taken { Buffered, Evicted, Foreign };

  explicit PendingIceCandidates(std::string session_key) : key_(std::move(session_key)) {}
  // Foreign: another session's, an empty text, or we have no session at all.
  Taken offer(const rendezvous::IceCandidate& candidate);
  std::deque<std::string> take() { return std::exchange(queue_, {}); }
  size_t size() const { return queue_.size(); }

 private:
  std::string key_;
  std::deque<std::string> queue_;
};

// Direct unless the route runs through a relay or cannot be told.
inline bool webrtc_route_direct(std::optional<bool> relayed) { return relayed.has_value() && !*relayed; }

// Waits for the data channel; the winner's record is labelled "WebRTC" and the
// owner still holds the offer, for the caller to hand on after the handshake. A
// failed wait closes the offer.
asio::awaitable<Result<ConnectionRecord>> webrtc_attempt(std::shared_ptr<OfferOwner> owner, uint64_t timeout_ms);

// The offering stream of the real transport, set up on the WebRTC runtime.
asio::awaitable<Result<std::shared_ptr<WebRtcOffer>>> make_webrtc_offer(bool relay_only, uint64_t timeout_ms);

}  // namespace client
