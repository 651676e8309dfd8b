#pragma once

// Frames as binary WebSocket messages, with the session cipher once keyed.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wyq_common/stream.h"

namespace wyq_common::websocket {

class WsStream {
 public:
  struct Impl;
  explicit WsStream(std::unique_ptr<Impl> impl);
  ~WsStream();

  // Seals when keyed, then as send_plain.
  asio::awaitable<Result<void>> send_bytes(Bytes frame);
  // One binary message, under the send time-out.
  asio::awaitable<Result<void>> send_plain(Bytes frame);
  asio::awaitable<NextItem> next();

  void set_send_timeout(uint64_t ms);
  void drop_key();
  void set_key(tcp::Encrypt key);
  bool has_key() const;
  void set_frame_limit(size_t bytes);
  std::optional<TcpEndpoint> local_addr() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a WebSocket stream to `url` ("ws://" or "wss://") through the configured
// proxy, with the TLS choice remembered for the host.
asio::awaitable<Result<Stream>> open_stream(std::string url, std::optional<TcpEndpoint> local, uint64_t timeout_ms);

}  // namespace wyq_common::websocket
