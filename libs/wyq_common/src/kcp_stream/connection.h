#pragma once

// One connection of the reliable-UDP endpoint: its set-up state and its engine.

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>

#include "kcp/kcp.h"
#include "wyq_common/kcp_stream/kcp_stream.h"

namespace kcp_stream {

using Clock = std::chrono::steady_clock;

// Engine time: wrapping milliseconds of the monotonic clock.
inline uint32_t engine_ms(Clock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

class Connection {
 public:
  enum class State { SynSent, SynReceived, Established, Closed };

  Connection(Endpoint& endpoint, uint32_t conv, uint32_t local, uint32_t peer, const KcpParams& params, State state);

  void on_packet(const PacketHeader& h, std::span<const uint8_t> payload, Clock::time_point now);
  // Timers of the connection; lowers `next` to the time it wants to run again.
  void tick(Clock::time_point now, Clock::time_point& next);
  // Ends the connection: `error` empty means an orderly end (reads give 0).
  void close(std::error_code error = {});
  void detach() { endpoint_ = nullptr; }
  // Sends a packet with this connection's ids.
  bool emit(uint8_t flags, std::span<const uint8_t> payload = {});

  void notify_readers() { read_signal.cancel(); }
  void notify_writers() { write_signal.cancel(); }

  uint32_t conv;
  uint32_t local;
  uint32_t peer;
  State state;
  kcp::Engine engine;
  std::error_code failure;  // why the connection closed, when not in order
  bool acks_pending = false;  // segments arrived since the last flush
  bool peer_fin = false;    // the peer has written everything
  bool want_fin = false;    // shutdown asked for
  bool fin_done = false;    // our FIN acknowledged (or given up on)
  uint32_t fin_tries = 0;
  Clock::time_point fin_at{};
  Clock::time_point handshake_at{};
  Clock::time_point last_heard;
  Clock::time_point last_sent;
  asio::steady_timer read_signal;
  asio::steady_timer write_signal;

 private:
  Endpoint* endpoint_;
};

}  // namespace kcp_stream
