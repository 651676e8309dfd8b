// Placeholder bodies while the data path is written.
#include "wyq_common/webrtc/webrtc_stream.h"

namespace wyq_common::webrtc {

struct CandidateReceiver::Queue {};
CandidateReceiver::CandidateReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
CandidateReceiver::CandidateReceiver(CandidateReceiver&&) noexcept = default;
CandidateReceiver& CandidateReceiver::operator=(CandidateReceiver&&) noexcept = default;
CandidateReceiver::~CandidateReceiver() = default;
asio::awaitable<std::optional<std::string>> CandidateReceiver::next() { co_return std::nullopt; }

struct WebRtcStream::Shared {
  std::string local_endpoint;
  bool key_exchanged = false;
  uint64_t bytes_received = 0;
  size_t frame_limit = kMaxFrame;
};

class SendGate {};
SendPermit::SendPermit(std::shared_ptr<SendGate> gate) : gate_(std::move(gate)) {}
SendPermit::SendPermit(SendPermit&& other) noexcept = default;
SendPermit& SendPermit::operator=(SendPermit&& other) noexcept = default;
SendPermit::~SendPermit() = default;
void SendPermit::release() { gate_.reset(); }

WebRtcStream::WebRtcStream(std::shared_ptr<Shared> shared, std::string session_key, uint64_t connect_timeout_ms,
                           bool relay_only)
    : shared_(std::move(shared)),
      session_key_(std::move(session_key)),
      connect_timeout_ms_(connect_timeout_ms),
      relay_only_(relay_only) {}
WebRtcStream::WebRtcStream(WebRtcStream&&) noexcept = default;
WebRtcStream& WebRtcStream::operator=(WebRtcStream&&) noexcept = default;
WebRtcStream::~WebRtcStream() = default;
WebRtcStream WebRtcStream::clone() const {
  return WebRtcStream(shared_, session_key_, connect_timeout_ms_, relay_only_);
}
const std::string& WebRtcStream::local_endpoint() const { return shared_->local_endpoint; }
const std::string& WebRtcStream::session_key() const { return session_key_; }
std::optional<CandidateReceiver> WebRtcStream::take_candidate_rx() { return std::nullopt; }
Result<void> WebRtcStream::set_remote_endpoint(std::string_view) { return make_error("WebRTC is not available"); }
Result<std::string> WebRtcStream::sdp_fingerprint(Description) const { return make_error("WebRTC is not available"); }
asio::awaitable<Result<std::string>> WebRtcStream::local_dtls_fingerprint() const {
  co_return sdp_fingerprint(Description::Local);
}
asio::awaitable<Result<void>> WebRtcStream::send(Bytes) { co_return make_error("WebRTC is not available"); }
asio::awaitable<NextItem> WebRtcStream::recv() { co_return std::nullopt; }
asio::awaitable<Result<void>> WebRtcStream::wait_connected(uint64_t) {
  co_return make_error("WebRTC is not available");
}
StreamState WebRtcStream::state() const { return {}; }
std::optional<bool> WebRtcStream::is_relayed_route() const { return std::nullopt; }
std::optional<std::string> WebRtcStream::route_text() const { return std::nullopt; }
asio::awaitable<void> WebRtcStream::close() { co_return; }
std::shared_ptr<stack::PeerConnection> WebRtcStream::peer_connection() const { return nullptr; }
void WebRtcStream::set_key_exchanged(bool value) { shared_->key_exchanged = value; }
bool WebRtcStream::key_exchanged() const { return shared_->key_exchanged; }
uint64_t WebRtcStream::bytes_received() const { return shared_->bytes_received; }
void WebRtcStream::set_frame_limit(size_t bytes) { shared_->frame_limit = bytes; }
size_t WebRtcStream::frame_limit() const { return shared_->frame_limit; }

asio::awaitable<Result<WebRtcStream>> run_on_io_runtime(std::string, uint64_t, bool) {
  co_return make_error("WebRTC is not available");
}
Result<void> add_remote_ice_candidates(const WebRtcStream&, std::string_view) {
  return make_error("WebRTC is not available");
}
void close_peer_in_background(std::shared_ptr<stack::PeerConnection>, SendPermit) {}
asio::awaitable<Result<Stream>> connect(std::string, uint64_t) { co_return make_error("WebRTC is not available"); }

}  // namespace wyq_common::webrtc
