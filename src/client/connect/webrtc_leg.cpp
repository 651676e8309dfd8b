// The WebRTC leg of the rendezvous attempt; see webrtc_leg.h.

#include "client/connect/webrtc_leg.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "client/connect/connect.h"
#include "wyq_common/log.h"
#include "wyq_common/webrtc/webrtc_stream.h"

namespace client {

namespace {

namespace rtc = wyq_common::webrtc;

// Room for the candidates gathered between two cycles of the ICE relay.
constexpr size_t kLocalCandidateRoom = 64;

// Moves the stream's candidate queue into the channel the ICE relay drains; an
// empty text ends it when gathering has ended. Closing the channel instead would
// drop the candidates still buffered in it.
asio::awaitable<void> pump_candidates(rtc::CandidateReceiver rx, std::shared_ptr<LocalCandidates> out) {
  for (;;) {
    std::optional<std::string> text = co_await rx.next();
    const bool end = !text;
    // A named value: g++ 12 mishandles a conditional's temporary inside co_await.
    std::string item;
    if (text) item = std::move(*text);
    auto [ec] =
        co_await out->async_send(std::error_code{}, std::move(item), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || end) co_return;
  }
}

class StreamOffer final : public WebRtcOffer {
 public:
  explicit StreamOffer(rtc::WebRtcStream stream) : stream_(std::move(stream)) {}

  const std::string& session_key() const override { return stream_.session_key(); }
  const std::string& local_endpoint() const override { return stream_.local_endpoint(); }
  asio::awaitable<Result<void>> set_remote_endpoint(std::string answer) override {
    co_return stream_.set_remote_endpoint(answer);
  }
  Result<void> add_remote_ice_candidates(const std::string& candidate) override {
    return rtc::add_remote_ice_candidates(stream_, candidate);
  }
  asio::awaitable<Result<void>> wait_connected(uint64_t timeout_ms) override {
    co_return co_await stream_.wait_connected(timeout_ms);
  }
  asio::awaitable<std::optional<bool>> is_relayed_route() override {
    if (auto text = stream_.route_text()) WLOG_INFO("WebRTC route: {}", *text);
    co_return stream_.is_relayed_route();
  }
  wyq_common::Stream session_stream() override {
    return wyq_common::Stream(std::make_unique<rtc::WebRtcStream>(stream_.clone()));
  }
  void close() override { rtc::close_peer_in_background(stream_.peer_connection()); }

  // The queue goes to a channel on the caller's loop, drained by the ICE relay.
  std::shared_ptr<LocalCandidates> take_local_candidates(const asio::any_io_executor& ex) override {
    auto rx = stream_.take_candidate_rx();
    if (!rx) return nullptr;
    auto out = std::make_shared<LocalCandidates>(ex, kLocalCandidateRoom);
    asio::co_spawn(ex, pump_candidates(std::move(*rx), out), asio::detached);
    return out;
  }

 private:
  static constexpr std::string_view kLogTarget = "libtarnovel::client";
  rtc::WebRtcStream stream_;
};

}  // namespace

PendingIceCandidates::Taken PendingIceCandidates::offer(const rendezvous::IceCandidate& candidate) {
  if (key_.empty() || candidate.session_key != key_ || candidate.candidate.empty()) return Taken::Foreign;
  Taken taken = Taken::Buffered;
  if (queue_.size() >= kLimit) {
    queue_.pop_front();
    taken = Taken::Evicted;
  }
  queue_.push_back(candidate.candidate);
  return taken;
}

asio::awaitable<Result<ConnectionRecord>> webrtc_attempt(std::shared_ptr<OfferOwner> owner, uint64_t timeout_ms) {
  // A race that drops this attempt destroys the frame, and with the last copy of
  // the owner the offer is closed.
  if (!owner || !*owner) co_return make_error("no WebRTC stream");
  if (auto up = co_await owner->get()->wait_connected(timeout_ms); !up) {
    owner->abandon();
    co_return std::unexpected(up.error());
  }
  const bool direct = webrtc_route_direct(co_await owner->get()->is_relayed_route());
  // The owner keeps the offer until the handshake has bound it to the peer.
  ConnectionRecord rec(owner->get()->session_stream());
  rec.direct = direct;
  rec.transport = "WebRTC";
  co_return rec;
}

asio::awaitable<Result<std::shared_ptr<WebRtcOffer>>> make_webrtc_offer(bool relay_only, uint64_t timeout_ms) {
  auto stream = co_await rtc::run_on_io_runtime(std::string(), timeout_ms, relay_only);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::make_shared<StreamOffer>(std::move(*stream));
}

}  // namespace client
