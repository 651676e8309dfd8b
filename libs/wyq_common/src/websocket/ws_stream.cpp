// Frames as binary WebSocket messages over any byte transport.

#include <sodium.h>

#include <fmt/format.h>

#include "websocket/ws_impl.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace wyq_common::websocket {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::websocket";

std::array<uint8_t, 4> random_mask() {
  std::array<uint8_t, 4> mask;
  randombytes_buf(mask.data(), mask.size());
  return mask;
}

asio::awaitable<Result<void>> write_message(ByteTransport& transport, std::vector<uint8_t> bytes) {
  auto w = co_await write_all(transport, bytes);
  if (!w) co_return make_error(fmt::format("IO error: {}", w.error().message()));
  auto f = co_await transport.flush();
  if (!f) co_return make_error(fmt::format("IO error: {}", f.error().message()));
  co_return Result<void>{};
}

NextItem protocol_error(const std::string& text) {
  WLOG_ERROR("{}", text);
  return NextItem(std::unexpected(IoError{IoErrorKind::Other, fmt::format("WebSocket protocol error: {}", text)}));
}

}  // namespace

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::~WsStream() = default;

void WsStream::set_send_timeout(uint64_t ms) { impl_->send_timeout = ms; }
uint64_t WsStream::send_timeout() const { return impl_->send_timeout; }
void WsStream::drop_key() { impl_->cipher.drop(); }
void WsStream::set_key(tcp::Encrypt key) { impl_->cipher.install(std::move(key)); }
bool WsStream::has_key() const { return impl_->cipher.active(); }
void WsStream::set_frame_limit(size_t bytes) { impl_->reader.set_max_message(std::min(bytes, kMaxMessageSize)); }
void WsStream::set_frame_budget(std::shared_ptr<tcp::FrameBudget> budget) {
  impl_->reader.set_budget(std::move(budget));
}
std::optional<TcpEndpoint> WsStream::local_addr() const { return impl_->local; }

asio::awaitable<Result<void>> WsStream::send_bytes(Bytes frame) {
  frame = impl_->cipher.seal(std::move(frame));
  co_return co_await send_plain(std::move(frame));
}

asio::awaitable<Result<void>> WsStream::send_plain(Bytes frame) {
  auto bytes = encode_client_frame(Opcode::Binary, frame, random_mask());
  if (impl_->send_timeout == 0) co_return co_await write_message(*impl_->transport, std::move(bytes));
  co_return co_await timeout(impl_->send_timeout, write_message(*impl_->transport, std::move(bytes)));
}

asio::awaitable<std::optional<NextItem>> WsStream::Impl::next_item() {
  for (;;) {
    if (ended) co_return NextItem{};
    auto got = reader.next();
    if (!got) co_return protocol_error(got.error());
    if (*got) {
      Message& m = **got;
      switch (m.kind) {
        case Opcode::Close: {
          ended = true;
          if (!close_sent) {
            close_sent = true;
            // Echoes the status code, as RFC 6455 asks; whether it arrives is the peer's matter.
            std::vector<uint8_t> code(m.payload.begin(), m.payload.begin() + std::min<size_t>(2, m.payload.size()));
            (void)co_await write_message(*transport, encode_client_frame(Opcode::Close, code, random_mask()));
          }
          co_return NextItem{};
        }
        case Opcode::Binary: {
          Bytes frame = std::move(m.payload);
          if (auto opened = cipher.open(frame); !opened) {
            co_return NextItem(std::unexpected(IoError{IoErrorKind::InvalidData, opened.error().message}));
          }
          co_return NextItem(std::move(frame));
        }
        case Opcode::Text:
          if (cipher.active()) {
            co_return NextItem(std::unexpected(
                IoError{IoErrorKind::InvalidData, "WebSocket text frame received after encryption was enabled"}));
          }
          co_return NextItem(std::move(m.payload));
        case Opcode::Ping:
          (void)co_await write_message(*transport, encode_client_frame(Opcode::Pong, m.payload, random_mask()));
          continue;
        default:
          continue;
      }
    }
    auto n = co_await transport->read_some(read_buf);
    if (!n) {
      if (n.error() == asio::error::operation_aborted) co_return std::nullopt;
      co_return protocol_error(fmt::format("IO error: {}", n.error().message()));
    }
    if (*n == 0) {
      ended = true;
      co_return NextItem{};
    }
    reader.push(std::span(read_buf.data(), *n));
  }
}

asio::awaitable<NextItem> WsStream::next() {
  auto item = co_await impl_->next_item();
  if (!item) co_return NextItem(std::unexpected(IoError{IoErrorKind::Other, "WebSocket receive cancelled"}));
  co_return std::move(*item);
}

namespace {
asio::awaitable<Result<NextItem>> next_or_cancelled(WsStream::Impl& impl) {
  auto item = co_await impl.next_item();
  if (!item) co_return make_error("cancelled");
  co_return std::move(*item);
}
}  // namespace

asio::awaitable<NextItem> WsStream::next_timeout(uint64_t ms) {
  auto r = co_await timeout(ms, next_or_cancelled(*impl_));
  if (!r) co_return NextItem{};
  co_return std::move(*r);
}

}  // namespace wyq_common::websocket
