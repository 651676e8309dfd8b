#pragma once

// Frames as binary WebSocket messages, with the session cipher once keyed.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wyq_common/tcp/frame_budget.h"
#include "wyq_common/tcp/frame_crypto.h"
#include "wyq_common/transport/transport.h"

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
  // As next; nothing within `ms` gives nothing, and the connection stays open with
  // a partly received message kept for the next call.
  asio::awaitable<NextItem> next_timeout(uint64_t ms);

  // The connection of wyq_common::websocket::connect's chain (TLS back end from
  // the per-host cache, proxy from the settings), with the connect time-out as
  // its send time-out.
  static asio::awaitable<Result<std::unique_ptr<WsStream>>> connect(std::string url,
                                                                    std::optional<TcpEndpoint> local_addr,
                                                                    uint64_t timeout_ms);
  uint64_t send_timeout() const;

  void set_send_timeout(uint64_t ms);
  void drop_key();
  void set_key(tcp::Encrypt key);
  bool has_key() const;
  void set_frame_limit(size_t bytes);
  void set_frame_budget(std::shared_ptr<tcp::FrameBudget> budget);
  std::optional<TcpEndpoint> local_addr() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wyq_common::websocket
