#pragma once

// Length-prefixed frames on a byte transport (direct TCP, TLS, a proxy tunnel or
// reliable UDP), with the session cipher and a send time limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "wyq_common/bytes_codec.h"
#include "wyq_common/error.h"
#include "wyq_common/tcp/frame_budget.h"
#include "wyq_common/tcp/frame_crypto.h"
#include "wyq_common/transport/transport.h"

namespace wyq_common {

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
  // Receive buffers past the stream's first one are taken from `budget` (the
  // process's by default); a frame that does not fit ends the stream with
  // "Frame memory budget exhausted". A shared budget (a peer's share) lives as long
  // as the stream uses it.
  void set_frame_budget(FrameBudget& budget);
  void set_frame_budget(std::shared_ptr<FrameBudget> budget);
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

}  // namespace wyq_common
