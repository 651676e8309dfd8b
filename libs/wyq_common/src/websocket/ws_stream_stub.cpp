// Placeholder until the WebSocket transport lands: no WsStream can be made yet.
#include "wyq_common/websocket/ws_stream.h"

namespace wyq_common::websocket {

struct WsStream::Impl {};

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::~WsStream() = default;
asio::awaitable<Result<void>> WsStream::send_bytes(Bytes) { co_return make_error("WebSocket is not available"); }
asio::awaitable<Result<void>> WsStream::send_plain(Bytes) { co_return make_error("WebSocket is not available"); }
asio::awaitable<NextItem> WsStream::next() { co_return std::nullopt; }
void WsStream::set_send_timeout(uint64_t) {}
void WsStream::drop_key() {}
void WsStream::set_key(tcp::Encrypt) {}
bool WsStream::has_key() const { return false; }
void WsStream::set_frame_limit(size_t) {}
std::optional<TcpEndpoint> WsStream::local_addr() const { return std::nullopt; }

asio::awaitable<Result<Stream>> open_stream(std::string, std::optional<TcpEndpoint>, uint64_t) {
  co_return make_error("WebSocket is not available");
}

}  // namespace wyq_common::websocket
