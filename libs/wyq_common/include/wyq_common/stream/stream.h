#pragma once

// Every connection that carries protocol messages: one frame per message, the
// session cipher once a key is installed, and a send time limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "wyq_common/bytes_codec.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/frame_budget.h"
#include "wyq_common/tcp/frame_crypto.h"
#include "wyq_common/tcp/key_exchange.h"
#include "wyq_common/transport/transport.h"

namespace wyq_common {

using Bytes = std::vector<uint8_t>;
using TcpEndpoint = asio::ip::tcp::endpoint;

// One received item: nullopt is the end of the stream; otherwise a frame or an I/O error.
using NextItem = std::optional<std::expected<Bytes, IoError>>;

namespace websocket {
class WsStream;
}
namespace webrtc {
class WebRtcStream;
}

namespace tcp {

// Length-prefixed frames on a byte transport.
class FramedStream {
 public:
  FramedStream(std::unique_ptr<ByteTransport> transport, TcpEndpoint local_addr);
  FramedStream(FramedStream&&) noexcept;
  FramedStream& operator=(FramedStream&&) noexcept;
  ~FramedStream();

  // Opens a direct TCP connection: each resolved address of `target` in turn, each
  // attempt bounded by `timeout_ms`, bound to `local` (or the unspecified address
  // of the attempted family). Fails with "Failed to connect to {target}".
  static asio::awaitable<Result<FramedStream>> connect(std::string target, std::optional<TcpEndpoint> local,
                                                       uint64_t timeout_ms);
  static asio::awaitable<Result<FramedStream>> connect(TcpEndpoint target, std::optional<TcpEndpoint> local,
                                                       uint64_t timeout_ms);

  // Seals the frame when a key is installed, then sends it as send_plain.
  asio::awaitable<Result<void>> send_bytes(Bytes frame);
  // Sends one frame as given, under the send time-out.
  asio::awaitable<Result<void>> send_plain(Bytes frame);
  asio::awaitable<NextItem> next();
  // As next; nothing within `ms` gives the end of the stream, and a partly read
  // frame stays buffered for the next call.
  asio::awaitable<NextItem> next_timeout(uint64_t ms);

  void set_send_timeout(uint64_t ms) { send_timeout_ = ms; }
  uint64_t send_timeout() const { return send_timeout_; }
  // Frames stop being delimited and encrypted for the rest of the stream's life.
  void set_raw();
  void set_frame_limit(size_t bytes) { codec_.set_max_packet_length(bytes); }
  // Receive buffers past kUnbudgetedFrameBuffer are taken from `budget` (the
  // process's by default); a frame that does not fit ends the stream with
  // "Frame memory budget exhausted". For tests.
  void set_frame_budget(FrameBudget& budget);
  void set_key(Encrypt key) { cipher_.install(std::move(key)); }
  bool has_key() const { return cipher_.active(); }
  const Encrypt* key() const { return cipher_.key(); }

  const TcpEndpoint& local_addr() const { return local_addr_; }
  ByteTransport& transport() { return *transport_; }

 private:
  asio::awaitable<Result<void>> write_buffer();
  asio::awaitable<Result<void>> send_now(Bytes frame);
  asio::awaitable<Result<NextItem>> next_or_abort();
  // Grows the receive buffer for at least one more byte; false when the budget refuses.
  bool grow_receive_buffer();
  // Back to a small buffer once a large frame has left it.
  void shrink_receive_buffer();

  bytes_codec::BytesCodec codec_;
  Bytes send_buf_;
  // recv_buf_ is kept at its capacity; [recv_pos_, recv_end_) is what is not decoded yet.
  Bytes recv_buf_;
  size_t recv_pos_ = 0;
  size_t recv_end_ = 0;
  bool aborted_ = false;
  bool eof_ = false;
  bool may_hold_frame_ = false;
  bool failed_ = false;
  std::unique_ptr<ByteTransport> transport_;
  TcpEndpoint local_addr_;
  SessionCipher cipher_;
  uint64_t send_timeout_ = 0;
  FrameBudgetHold budget_;
};

}  // namespace tcp

using tcp::FramedStream;

class Stream {
 public:
  using Tcp = tcp::FramedStream;
  using WebSocket = std::unique_ptr<websocket::WsStream>;
  using WebRtc = std::unique_ptr<webrtc::WebRtcStream>;
  using Variant = std::variant<Tcp, WebSocket, WebRtc>;

  explicit Stream(Tcp framed);
  explicit Stream(WebSocket ws);
  explicit Stream(WebRtc rtc);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Encodes a schema message into a buffer of exactly its size, then as send_raw.
  template <typename Message>
  asio::awaitable<Result<void>> send(const Message& message) {
    Bytes bytes(message.compute_size());
    if (!bytes.empty()) message.write_to(bytes.data());
    co_return co_await send_raw(std::move(bytes));
  }
  // Sealed with the session key when one is installed.
  asio::awaitable<Result<void>> send_raw(Bytes bytes);
  // Never sealed: bytes that must not pass the session cipher.
  asio::awaitable<Result<void>> send_bytes(Bytes bytes);
  asio::awaitable<NextItem> next();
  asio::awaitable<NextItem> next_timeout(uint64_t ms);

  void set_send_timeout(uint64_t ms);
  void set_raw();
  // Frames announcing more than `bytes` are refused with "Too big packet".
  void set_frame_limit(size_t bytes);
  // Not applicable (nullopt) but on WebRTC, where it is the data channel's route check.
  asio::awaitable<std::optional<bool>> await_webrtc();

  // A session key is in force (the secured flag on WebRTC).
  bool is_secured() const;
  std::optional<TcpEndpoint> local_addr() const;

  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  Tcp* tcp() { return std::get_if<Tcp>(&v_); }

 private:
  Variant v_;
};

// Sends one message under a time limit (the rendezvous key exchange sends its
// reply within 18000 ms).
template <typename Message>
asio::awaitable<Result<void>> timeout_send(uint64_t ms, Stream& stream, const Message& message);

// Installs `session_key` by the settled key-exchange version: 0 uses the key both
// ways, 1 derives one key per direction. The key is wiped or moved in every case;
// on failure the stream keeps its earlier state.
Result<void> check_key_exchange_version(Stream& stream, tcp::SessionKey& session_key,
                                        const tcp::KeyExchangeTranscript& transcript, bool initiator);

}  // namespace wyq_common

#include "wyq_common/timeout.h"

template <typename Message>
asio::awaitable<wyq_common::Result<void>> wyq_common::timeout_send(uint64_t ms, Stream& stream,
                                                                  const Message& message) {
  co_return co_await timeout(ms, stream.send(message));
}
