#pragma once

// A peer session over one WebRTC data channel. The data channel protects itself,
// so the stream keeps only a secured flag instead of a frame cipher.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wyq_common/stream/stream.h"

namespace wyq_common::webrtc {

class WebRtcStream {
 public:
  struct Impl;
  explicit WebRtcStream(std::unique_ptr<Impl> impl);
  ~WebRtcStream();

  asio::awaitable<Result<void>> send_bytes(Bytes frame);
  asio::awaitable<NextItem> next();
  asio::awaitable<std::optional<bool>> await_route_check();
  // The "fingerprint" attribute of the local session description, which the signed
  // identity binds to the channel.
  asio::awaitable<Result<std::string>> local_dtls_fingerprint();

  void set_send_timeout(uint64_t ms);
  void set_secured(bool secured);
  bool secured() const;
  // Bytes received so far, and whether the session loop may take a counter that
  // stands still for a stall.
  uint64_t received_bytes() const;
  bool stall_watch() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a data-channel stream to a "webrtc://" target.
asio::awaitable<Result<Stream>> connect(std::string target, uint64_t timeout_ms);

}  // namespace wyq_common::webrtc
