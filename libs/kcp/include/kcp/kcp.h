#pragma once

// Reliable delivery over datagrams: a pure engine that owns no socket and no clock.
// The owner hands it received datagrams (input), the time (update), and a callback
// that carries the datagrams it wants sent; send and recv move application bytes.
//
// Wire format, all little-endian, several segments per datagram up to the MTU:
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | len bytes
//
// Choices made here:
// - The conversation id is given by the owner (the endpoint that sets connections up);
//   a datagram with any segment of another conversation is rejected whole.
// - There is no idle time-out: the engine reports dead() once one segment has been
//   sent dead_link times, and last_input() lets the owner drop a silent peer.
// - Queue caps: received segments are kept only inside the receive window (at most
//   receive_window waiting for the reader plus receive_window out of order); pending
//   acknowledgements are capped at twice the receive window (extra ones are dropped,
//   the cumulative una covers them). The send queue is not capped: the owner applies
//   back-pressure with waiting_to_send().
// - Peers are expected to use the same MTU: a data segment longer than this engine's
//   MTU allows is rejected as malformed.
// - Until the peer tells its window, it is assumed to equal this engine's receive window.
// - The output callback must not call back into the engine.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kcp {

inline constexpr uint32_t kHeaderSize = 24;

enum class Command : uint8_t { kPush = 81, kAck = 82, kWindowAsk = 83, kWindowTell = 84 };

// Ranges: mtu [kMinMtu, kMaxMtu]; windows [1, 65535] (receive window at least
// kMaxFragments, so any message fits); interval [10, 5000] ms; dead_link >= 1.
// Values outside are clamped; settings() shows what is in effect.
inline constexpr uint32_t kMinMtu = 50;
inline constexpr uint32_t kMaxMtu = 65535;
// Largest message (message mode) in segments.
inline constexpr uint32_t kMaxFragments = 128;

// The defaults are the values the program runs every connection with.
struct Settings {
  uint32_t mtu = 1200;
  uint32_t send_window = 1024;     // segments
  uint32_t receive_window = 1024;  // segments
  bool no_delay = true;            // minimum RTO 30 ms instead of 100, RTO back-off by half
  uint32_t interval = 10;          // ms between flushes
  uint32_t fast_resend = 2;        // resend after this many skipping acks; 0 = never
  bool congestion_control = false;
  bool stream = true;  // bytes merge into one stream; off: each send is one message
  uint32_t dead_link = 20;
};

enum class InputError {
  kTruncated,       // shorter than a header, or trailing bytes that are not a segment
  kConvMismatch,    // a segment of another conversation
  kUnknownCommand,
  kBadLength,       // length beyond the datagram, above the MTU, or data on a control segment
  kBadFragment,     // fragment count a message cannot have
  kBadAcknowledgement,  // acknowledges data never sent
};

enum class SendError { kMessageTooLarge };
enum class RecvError { kEmpty, kBufferTooSmall };

std::string_view describe(InputError error);

class Engine {
 public:
  using Output = std::function<void(std::span<const uint8_t> datagram)>;

  Engine(uint32_t conv, Output output, const Settings& settings = {});

  // Queues bytes. Stream mode fills segments and never fails; message mode fails
  // for a message of more than kMaxFragments segments.
  std::expected<void, SendError> send(std::span<const uint8_t> data);
  // Stream mode: copies as many available bytes as fit. Message mode: one whole
  // message, kBufferTooSmall (nothing taken) when it does not fit.
  std::expected<size_t, RecvError> recv(std::span<uint8_t> buffer);
  // Bytes recv would return now (stream: all available; message: the next message).
  std::optional<size_t> peek_size() const;

  // A datagram from the peer. It is checked whole before any of it is used; a bad
  // one changes nothing.
  std::expected<void, InputError> input(std::span<const uint8_t> datagram);

  // Drives the engine; call at check(now) at the latest. Time is ms, wrapping.
  void update(uint32_t now);
  // The time update is next due (now when it is due already).
  uint32_t check(uint32_t now) const;
  // Sends what is pending now instead of at the next interval.
  void flush();

  // Segments queued or in flight, not yet acknowledged.
  size_t waiting_to_send() const { return send_queue_.size() + send_buffer_.size(); }
  // Set once a segment has been sent dead_link times; it stays set.
  bool dead() const { return dead_; }
  // The engine time (last update) when a datagram was last accepted.
  std::optional<uint32_t> last_input() const { return last_input_; }

  uint32_t conv() const { return conv_; }
  const Settings& settings() const { return settings_; }
  uint32_t remote_window() const { return remote_window_; }
  uint32_t rto() const { return rto_; }

  void set_mtu(uint32_t mtu);
  void set_window(uint32_t send_window, uint32_t receive_window);
  void set_no_delay(bool no_delay, uint32_t interval, uint32_t fast_resend, bool congestion_control);
  void set_dead_link(uint32_t transmissions);

 private:
  struct Segment {
    uint32_t sn = 0;
    uint8_t frg = 0;
    uint32_t ts = 0;
    uint32_t resend_at = 0;
    uint32_t rto = 0;
    uint32_t fast_acks = 0;
    uint32_t transmissions = 0;
    std::vector<uint8_t> data;
  };
  struct Header;

  uint32_t mss() const { return settings_.mtu - kHeaderSize; }
  uint16_t unused_window() const;
  size_t ack_cap() const { return 2 * static_cast<size_t>(settings_.receive_window); }
  void drop_acknowledged(uint32_t una);
  void acknowledge(uint32_t sn);
  void sync_una();
  void sample_rtt(uint32_t rtt);
  void store(const Header& header, std::span<const uint8_t> data);
  void move_ready();
  void grow_congestion_window();
  // The steps of flush(): the datagrams it fills, the remote window's probe, the
  // send window's intake, the segments due and the congestion window after them.
  class Datagrams;
  struct Resent {
    bool timed_out = false;
    bool fast = false;
  };
  void probe_remote_window();
  void take_into_send_window();
  Resent send_due_segments(Datagrams& out, uint32_t resend_after);
  void adjust_congestion_window(Resent resent, uint32_t resend_after);

  uint32_t conv_;
  Output output_;
  Settings settings_;

  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint32_t remote_window_;

  uint32_t cwnd_ = 1;
  uint32_t ssthresh_;
  uint32_t cwnd_bytes_;

  bool have_rtt_ = false;
  int64_t srtt_ = 0;
  int64_t rttvar_ = 0;
  uint32_t rto_;
  uint32_t min_rto_;

  bool updated_ = false;
  uint32_t current_ = 0;
  uint32_t next_flush_ = 0;
  bool dead_ = false;
  std::optional<uint32_t> last_input_;

  bool ask_window_ = false;
  bool tell_window_ = false;
  uint32_t probe_wait_ = 0;
  uint32_t probe_at_ = 0;

  std::deque<Segment> send_queue_;
  std::deque<Segment> send_buffer_;  // in flight, by sn
  std::deque<Segment> receive_buffer_;  // out of order, by sn
  std::deque<Segment> receive_queue_;   // in order, for the reader
  size_t receive_offset_ = 0;  // bytes of the first queued segment already read (stream mode)
  size_t receive_bytes_ = 0;   // unread bytes in receive_queue_
  std::vector<std::pair<uint32_t, uint32_t>> acks_;  // sn, ts
  std::vector<uint8_t> buffer_;
};

}  // namespace kcp
