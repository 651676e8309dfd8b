// The WebRTC transport is not part of this build: no data-channel stream can be
// opened, and a "webrtc://" target fails with a clear error.
#include "wyq_common/webrtc/webrtc_stream.h"

namespace wyq_common::webrtc {

struct WebRtcStream::Impl {
  bool secured = false;
  uint64_t received_bytes = 0;
  bool stall_watch = false;
};

WebRtcStream::WebRtcStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebRtcStream::~WebRtcStream() = default;
asio::awaitable<Result<void>> WebRtcStream::send_bytes(Bytes) { co_return make_error("WebRTC is not available"); }
asio::awaitable<NextItem> WebRtcStream::next() { co_return std::nullopt; }
asio::awaitable<std::optional<bool>> WebRtcStream::await_route_check() { co_return false; }
asio::awaitable<Result<std::string>> WebRtcStream::local_dtls_fingerprint() {
  co_return make_error("WebRTC is not available");
}
void WebRtcStream::set_send_timeout(uint64_t) {}
void WebRtcStream::set_secured(bool secured) { impl_->secured = secured; }
bool WebRtcStream::secured() const { return impl_->secured; }
uint64_t WebRtcStream::received_bytes() const { return impl_->received_bytes; }
bool WebRtcStream::stall_watch() const { return impl_->stall_watch; }

asio::awaitable<Result<Stream>> connect(std::string, uint64_t) { co_return make_error("WebRTC is not available"); }

}  // namespace wyq_common::webrtc
