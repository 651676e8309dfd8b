#pragma once

// Every connection that carries protocol messages, whichever transport it came
// by: one frame per message, the session cipher once a key is installed, and a
// send time limit. The factory that picks a transport for a target text sits
// above (socket_client/socket_client.h).

#include <chrono>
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

#include "wyq_common/error.h"
#include "wyq_common/tcp/framed_stream.h"
#include "wyq_common/tcp/key_exchange.h"

namespace wyq_common {

namespace websocket {
class WsStream;
}
namespace webrtc {
class WebRtcStream;
enum class Description : uint8_t;
}

class Stream {
 public:
  using Tcp = tcp::FramedStream;
  using WebSocket = std::unique_ptr<websocket::WsStream>;
  using WebRtc = std::unique_ptr<webrtc::WebRtcStream>;
  using Variant = std::variant<Tcp, WebSocket, WebRtc>;
  // Tcp: frames on a byte transport (direct TCP, TLS, a proxy tunnel or reliable UDP).
  enum class Kind : uint8_t { Tcp, WebSocket, WebRtc };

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
  // What the peer's frames hold in memory counts against `budget` (a peer's share).
  void set_frame_budget(std::shared_ptr<tcp::FrameBudget> budget);
  // Not applicable (nullopt) but on WebRTC, where it is the data channel's route check.
  asio::awaitable<std::optional<bool>> await_webrtc();

  // Ends the sending direction of a Tcp stream, so that the peer sees the end and a
  // read in flight here ends with it. Nothing on the other kinds.
  asio::awaitable<void> shutdown();
  // Over reliable UDP: until the peer has acknowledged everything written, or `limit`
  // has passed; the stream stays open. False at once on every other transport.
  asio::awaitable<bool> drain(std::chrono::milliseconds limit);

  Kind kind() const;
  // A session key is in force (the secured flag on WebRTC).
  bool is_secured() const;
  std::optional<TcpEndpoint> local_addr() const;

  // WebRTC only; the other kinds give the error "not a WebRTC stream" (or nullopt).
  asio::awaitable<Result<std::string>> local_dtls_fingerprint() const;
  Result<std::string> sdp_fingerprint(webrtc::Description which) const;
  std::optional<uint64_t> bytes_received() const;

  // The framed layer as it is, for tests that look at the installed keys.
  const Tcp* framed() const { return std::get_if<Tcp>(&v_); }

 private:
  friend Result<void> check_key_exchange_version(Stream&, tcp::SessionKey&, const tcp::KeyExchangeTranscript&, bool);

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
