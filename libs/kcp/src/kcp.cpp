/*
 * Turns written bytes into numbered segments, resends them until the peer acknowledges them, and
 * hands received data back in order. send() queues without transmitting; update() runs flush() on
 * a fixed interval, which sends pending acknowledgements, window messages, then new and overdue
 * segments through the output callback. input() checks a whole datagram before applying it,
 * releasing acknowledged segments and storing pushed ones, which recv() later drains. No clock is
 * read here: current_ is the time of the latest update(), so update() must run first and
 * regularly, and input() measures round trips against it.
 */
#include "kcp/kcp.h"
#include "kcp/byte_order.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kcp {

namespace {

// Floors of the time-out, chosen by set_no_delay(). Without one, a steady short round trip would
// shrink the time-out until ordinary jitter caused resends.
constexpr uint32_t kRtoNoDelayMin = 30;
constexpr uint32_t kRtoNormalMin = 100;
constexpr uint32_t kRtoInitial = 200;
constexpr uint32_t kRtoMax = 60000;
// Waits between window probes: 7000, 10500, 15750 and so on, growing by half up to the limit.
constexpr uint32_t kProbeInitial = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr uint32_t kSsthreshInitial = 2;
constexpr uint32_t kSsthreshMin = 2;
// A segment resent this often is left to its time-out: fast resend alone would
// keep hammering a path that drops it.
constexpr uint32_t kFastResendLimit = 5;
// The window travels in a 16-bit header field, so this is the largest count it can carry.
constexpr uint32_t kMaxWindow = 65535;
constexpr uint32_t kMinInterval = 10;
constexpr uint32_t kMaxInterval = 5000;
// A clock jump larger than this restarts the flush schedule instead of catching up.
constexpr int32_t kClockJump = 10000;

// Sequence numbers and times wrap: order is the sign of the 32-bit difference.
int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// Empty vectors may have no storage, and memcpy must not see a null pointer.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

}  // namespace

// The header in front of each segment, little-endian on the wire. read() does no bounds check: the
// caller must have kHeaderSize bytes at p.
struct Engine::Header {
  uint32_t conv;
  uint8_t cmd;
  uint8_t frg;
  uint16_t wnd;
  // An acknowledgement echoes the ts of the push it answers, so the sender gets a round trip time
  // without keeping a record of each sending.
  uint32_t ts;
  uint32_t sn;
  // The first sn the sender of this header still lacks; everything before it has arrived.
  uint32_t una;
  uint32_t len;

  static Header read(const uint8_t* p) {
    return Header{get_u32le(p),     p[4],          p[5],          static_cast<uint16_t>(p[6] | p[7] << 8),
                  get_u32le(p + 8), get_u32le(p + 12), get_u32le(p + 16), get_u32le(p + 20)};
  }
};

std::string_view describe(InputError error) {
  switch (error) {
    case InputError::kTruncated: return "truncated segment";
    case InputError::kConvMismatch: return "conversation mismatch";
    case InputError::kUnknownCommand: return "unknown command";
    case InputError::kBadLength: return "bad segment length";
    case InputError::kBadFragment: return "bad fragment count";
    case InputError::kBadAcknowledgement: return "acknowledgement of unsent data";
  }
  // Reached for a value that none of the cases names, such as an integer cast to the enum.
  return "bad datagram";
}

// Settings go through the setters so that the same clamping applies at construction and later.
Engine::Engine(uint32_t conv, Output output, const Settings& settings) : conv_(conv), output_(std::move(output)) {
  settings_.stream = settings.stream;
  set_mtu(settings.mtu);
  set_window(settings.send_window, settings.receive_window);
  set_no_delay(settings.no_delay, settings.interval, settings.fast_resend, settings.congestion_control);
  set_dead_link(settings.dead_link);
  // Until the peer's first segment reports its window, assume it is as large as ours.
  remote_window_ = settings_.receive_window;
  ssthresh_ = kSsthreshInitial;
  cwnd_bytes_ = mss();
  rto_ = kRtoInitial;
}

void Engine::set_mtu(uint32_t mtu) {
  settings_.mtu = std::clamp(mtu, kMinMtu, kMaxMtu);
  // The buffer holds one datagram under construction, and its size is the limit Datagrams packs
  // against. flush() empties it before returning, so nothing is carried over between flushes.
  buffer_.assign(settings_.mtu, 0);
}

void Engine::set_window(uint32_t send_window, uint32_t receive_window) {
  settings_.send_window = std::clamp(send_window, 1u, kMaxWindow);
  // The receive window must hold the largest message whole. move_ready() stops at a full queue, so
  // with a smaller window the last fragments would stay out and peek_size() would never report the
  // message.
  settings_.receive_window = std::clamp(receive_window, kMaxFragments, kMaxWindow);
}

void Engine::set_no_delay(bool no_delay, uint32_t interval, uint32_t fast_resend, bool congestion_control) {
  settings_.no_delay = no_delay;
  settings_.interval = std::clamp(interval, kMinInterval, kMaxInterval);
  settings_.fast_resend = fast_resend;
  settings_.congestion_control = congestion_control;
  // rto_ is not recomputed here; the new floor applies from the next round trip sample.
  min_rto_ = no_delay ? kRtoNoDelayMin : kRtoNormalMin;
}

void Engine::set_dead_link(uint32_t transmissions) { settings_.dead_link = std::max(transmissions, 1u); }

// In stream mode writes run together: thirty of 100 bytes with an mss of 1176 become segments of
// 1176, 1176 and 648. In message mode each call keeps its boundaries, and even an empty message
// takes one segment. The queue has no limit here, so a caller must pace itself.
std::expected<void, SendError> Engine::send(std::span<const uint8_t> data) {
  const size_t mss = this->mss();
  if (settings_.stream) {
    if (!send_queue_.empty()) {
      // A segment in send_queue_ has no sn yet and may still grow. Once in send_buffer_ it may
      // have been sent, and a resend must carry the same bytes.
      Segment& last = send_queue_.back();
      // The inner min keeps room at 0, instead of wrapping, if the segment is longer than the
      // present mss.
      const size_t room = mss - std::min(mss, last.data.size());
      const size_t take = std::min(room, data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
    while (!data.empty()) {
      const size_t take = std::min(mss, data.size());
      Segment seg;
      seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      send_queue_.push_back(std::move(seg));
      data = data.subspan(take);
    }
    return {};
  }
  // Division rounding up: 1176 bytes give 1 segment, 1177 give 2. The limit is tested before
  // anything is queued, so a refused message leaves the queue as it was.
  const size_t count = data.empty() ? 1 : (data.size() + mss - 1) / mss;
  if (count > kMaxFragments) return std::unexpected(SendError::kMessageTooLarge);
  for (size_t i = 0; i < count; ++i) {
    const size_t take = std::min(mss, data.size());
    Segment seg;
    // Counts the fragments still to follow: 5000 bytes at an mss of 1176 give 4, 3, 2, 1, 0. The
    // receiver learns the message's length in segments from the first one.
    seg.frg = static_cast<uint8_t>(count - 1 - i);
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    send_queue_.push_back(std::move(seg));
    data = data.subspan(take);
  }
  return {};
}

std::optional<size_t> Engine::peek_size() const {
  if (receive_queue_.empty()) return std::nullopt;
  if (settings_.stream) {
    // The queue can hold nothing but empty segments, which give a stream reader nothing to read.
    if (receive_bytes_ == 0) return std::nullopt;
    return receive_bytes_;
  }
  const Segment& front = receive_queue_.front();
  // Segments enter the queue in sn order and leave by whole messages, so the front is a first
  // fragment and its frg tells how many must be present.
  if (receive_queue_.size() < static_cast<size_t>(front.frg) + 1) return std::nullopt;
  size_t size = 0;
  for (size_t i = 0; i <= front.frg; ++i) size += receive_queue_[i].data.size();
  return size;
}

// Stream mode copies what fits and remembers its place in the front segment with receive_offset_.
// Message mode delivers a whole message or leaves everything queued.
std::expected<size_t, RecvError> Engine::recv(std::span<uint8_t> buffer) {
  const bool was_full = receive_queue_.size() >= settings_.receive_window;
  size_t copied = 0;
  if (settings_.stream) {
    // Empty segments carry nothing for a byte stream; they only hold queue places.
    while (copied < buffer.size() && !receive_queue_.empty()) {
      Segment& front = receive_queue_.front();
      const size_t n = std::min(front.data.size() - receive_offset_, buffer.size() - copied);
      copy_bytes(buffer.data() + copied, front.data.data() + receive_offset_, n);
      copied += n;
      receive_offset_ += n;
      if (receive_offset_ == front.data.size()) {
        receive_queue_.pop_front();
        receive_offset_ = 0;
      }
    }
    while (!receive_queue_.empty() && receive_queue_.front().data.empty()) receive_queue_.pop_front();
    // receive_bytes_ counts queued bytes not yet read, so the part already taken from a split
    // front segment is excluded.
    receive_bytes_ -= copied;
  } else {
    const auto size = peek_size();
    if (!size) return std::unexpected(RecvError::kEmpty);
    // Checked before anything is popped, so the caller can retry with a larger buffer.
    if (*size > buffer.size()) return std::unexpected(RecvError::kBufferTooSmall);
    const size_t segments = static_cast<size_t>(receive_queue_.front().frg) + 1;
    for (size_t i = 0; i < segments; ++i) {
      const Segment& seg = receive_queue_.front();
      copy_bytes(buffer.data() + copied, seg.data.data(), seg.data.size());
      copied += seg.data.size();
      receive_queue_.pop_front();
    }
    receive_bytes_ -= copied;
  }
  // Segments held back by a full queue can move now. Without this they would wait for another push
  // to arrive. It comes before the window test because it may fill the queue again, and then there
  // is no opening to announce.
  move_ready();
  // The peer saw a closed window; tell it at once that it opened.
  if (was_full && receive_queue_.size() < settings_.receive_window) tell_window_ = true;
  // An empty buffer is not an error: it returns 0 even when nothing is queued.
  if (settings_.stream && copied == 0 && !buffer.empty()) return std::unexpected(RecvError::kEmpty);
  return copied;
}

// The first pass changes no state and the second cannot fail, so a datagram is applied whole or
// not at all.
std::expected<void, InputError> Engine::input(std::span<const uint8_t> datagram) {
  const uint8_t* const p = datagram.data();
  const size_t size = datagram.size();
  // The loop below would not run for an empty datagram and would let it pass.
  if (size < kHeaderSize) return std::unexpected(InputError::kTruncated);

  // Check everything first, so that a bad datagram leaves no trace.
  for (size_t pos = 0; pos < size;) {
    if (size - pos < kHeaderSize) return std::unexpected(InputError::kTruncated);
    const Header h = Header::read(p + pos);
    if (h.conv != conv_) return std::unexpected(InputError::kConvMismatch);
    // Comparing with the bytes left, which the check above keeps from going negative, avoids a sum
    // that a len of 0xFFFFFFFF could wrap.
    if (h.len > size - pos - kHeaderSize) return std::unexpected(InputError::kBadLength);
    switch (static_cast<Command>(h.cmd)) {
      case Command::kPush:
        // A peer using a larger MTU than ours has its full segments refused here.
        if (h.len > mss()) return std::unexpected(InputError::kBadLength);
        if (h.frg >= kMaxFragments) return std::unexpected(InputError::kBadFragment);
        break;
      case Command::kAck:
      case Command::kWindowAsk:
      case Command::kWindowTell:
        if (h.len != 0) return std::unexpected(InputError::kBadLength);
        if (h.frg != 0) return std::unexpected(InputError::kBadFragment);
        break;
      default: return std::unexpected(InputError::kUnknownCommand);
    }
    if (h.cmd == static_cast<uint8_t>(Command::kAck) && diff(h.sn, snd_nxt_) >= 0)
      return std::unexpected(InputError::kBadAcknowledgement);
    // Unlike an acknowledged sn, una may equal snd_nxt_: that means everything sent so far has
    // arrived.
    if (diff(h.una, snd_nxt_) > 0) return std::unexpected(InputError::kBadAcknowledgement);
    pos += kHeaderSize + h.len;
  }

  last_input_ = current_;
  const uint32_t una_before = snd_una_;
  bool have_max_ack = false;
  uint32_t max_ack = 0;
  for (size_t pos = 0; pos < size;) {
    const Header h = Header::read(p + pos);
    const std::span<const uint8_t> data = datagram.subspan(pos + kHeaderSize, h.len);
    pos += kHeaderSize + h.len;
    remote_window_ = h.wnd;
    // Each segment carries una, so a push or window message acknowledges data too.
    drop_acknowledged(h.una);
    switch (static_cast<Command>(h.cmd)) {
      case Command::kAck:
        // Each resend carries a new ts, so the echo measures the copy that arrived. A ts ahead of
        // the clock gives no sample.
        if (diff(current_, h.ts) >= 0) sample_rtt(current_ - h.ts);
        acknowledge(h.sn);
        if (!have_max_ack || diff(h.sn, max_ack) > 0) max_ack = h.sn;
        have_max_ack = true;
        break;
      case Command::kPush:
        // The window runs from rcv_nxt_: with 1024 places and rcv_nxt_ 0, sn 1023 is taken and
        // 1024 ignored. A segment from before rcv_nxt_ is acknowledged again, since the first
        // acknowledgement may have been lost, but not stored.
        if (diff(h.sn, rcv_nxt_ + settings_.receive_window) < 0) {
          if (acks_.size() < ack_cap()) acks_.emplace_back(h.sn, h.ts);
          if (diff(h.sn, rcv_nxt_) >= 0) store(h, data);
        }
        break;
      case Command::kWindowAsk: tell_window_ = true; break;
      case Command::kWindowTell: break;
    }
  }
  if (have_max_ack) {
    // A segment older than the highest sn acknowledged here was overtaken. It counts once per
    // datagram, however many acknowledgements that holds. The buffer is in sn order, so the scan
    // can stop early.
    for (Segment& seg : send_buffer_) {
      if (diff(seg.sn, max_ack) >= 0) break;
      ++seg.fast_acks;
    }
  }
  if (settings_.congestion_control && diff(snd_una_, una_before) > 0) grow_congestion_window();
  return {};
}

// una is the first sn the peer lacks: una 5 drops 3 and 4 and keeps 5. An old una drops nothing.
void Engine::drop_acknowledged(uint32_t una) {
  while (!send_buffer_.empty() && diff(una, send_buffer_.front().sn) > 0) send_buffer_.pop_front();
  sync_una();
}

void Engine::acknowledge(uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0 || send_buffer_.empty()) return;
  const uint32_t base = send_buffer_.front().sn;
  // Offsets from the front keep the search ordered across the wrap: with base 0xFFFFFFFE, sn 1 has
  // offset 3. The check above ensures sn is not before the front.
  auto it = std::lower_bound(send_buffer_.begin(), send_buffer_.end(), sn - base,
                             [base](const Segment& seg, uint32_t offset) { return seg.sn - base < offset; });
  if (it != send_buffer_.end() && it->sn == sn) send_buffer_.erase(it);
  sync_una();
}

// Keeps snd_una_ at the oldest unacknowledged sn, or at snd_nxt_ when nothing is outstanding. Must
// follow each removal from send_buffer_.
void Engine::sync_una() { snd_una_ = send_buffer_.empty() ? snd_nxt_ : send_buffer_.front().sn; }

// Smooths the round trip and its deviation. A first sample of 40 gives srtt 40, rttvar 20 and,
// with interval 10, a time-out of 40 + 80 = 120. A second of 80 gives rttvar 25, srtt 45 and 145.
// The deviation must be updated first, as it uses the old srtt_.
void Engine::sample_rtt(uint32_t rtt_ms) {
  const int64_t rtt = rtt_ms;
  if (!have_rtt_) {
    have_rtt_ = true;
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    const int64_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = std::max<int64_t>(1, (7 * srtt_ + rtt) / 8);
  }
  const int64_t rto = srtt_ + std::max<int64_t>(settings_.interval, 4 * rttvar_);
  rto_ = static_cast<uint32_t>(std::clamp<int64_t>(rto, min_rto_, kRtoMax));
}

// The caller has checked that sn lies inside the window. The data is copied because the span
// points into the caller's datagram.
void Engine::store(const Header& h, std::span<const uint8_t> data) {
  // Ordered by distance from rcv_nxt_, which is the sn order inside the window.
  const uint32_t base = rcv_nxt_;
  auto it = std::lower_bound(receive_buffer_.begin(), receive_buffer_.end(), h.sn - base,
                             [base](const Segment& seg, uint32_t offset) { return seg.sn - base < offset; });
  if (it != receive_buffer_.end() && it->sn == h.sn) return;
  Segment seg;
  seg.sn = h.sn;
  seg.frg = h.frg;
  seg.data.assign(data.begin(), data.end());
  receive_buffer_.insert(it, std::move(seg));
  move_ready();
}

// Moves the unbroken run starting at rcv_nxt_ into the queue, stopping at a gap or a full queue.
// rcv_nxt_ goes out as una, so it stands still while the reader does not read.
void Engine::move_ready() {
  while (!receive_buffer_.empty() && receive_buffer_.front().sn == rcv_nxt_ &&
         receive_queue_.size() < settings_.receive_window) {
    receive_bytes_ += receive_buffer_.front().data.size();
    receive_queue_.push_back(std::move(receive_buffer_.front()));
    receive_buffer_.pop_front();
    ++rcv_nxt_;
  }
}

void Engine::grow_congestion_window() {
  const uint32_t mss = this->mss();
  if (cwnd_ >= remote_window_) return;
  if (cwnd_ < ssthresh_) {
    ++cwnd_;
    cwnd_bytes_ += mss;
  } else {
    // Additive increase: about one segment per window of acknowledgements.
    cwnd_bytes_ = std::max(cwnd_bytes_, mss);
    // With an mss of 1176 and 2352 window bytes, one call adds 588 + 73. The product is taken in
    // 64 bits before dividing.
    cwnd_bytes_ += static_cast<uint32_t>(static_cast<uint64_t>(mss) * mss / cwnd_bytes_) + mss / 16;
    if (static_cast<uint64_t>(cwnd_ + 1) * mss <= cwnd_bytes_) cwnd_ = (cwnd_bytes_ + mss - 1) / mss;
  }
  if (cwnd_ > remote_window_) {
    cwnd_ = remote_window_;
    cwnd_bytes_ = remote_window_ * mss;
  }
}

// Counts free places in segments, not bytes. Segments waiting behind a gap are not subtracted.
uint16_t Engine::unused_window() const {
  const size_t queued = receive_queue_.size();
  return queued < settings_.receive_window ? static_cast<uint16_t>(settings_.receive_window - queued) : 0;
}

void Engine::update(uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    next_flush_ = now;
  }
  int32_t slack = diff(now, next_flush_);
  if (slack >= kClockJump || slack < -kClockJump) {
    next_flush_ = now;
    slack = 0;
  }
  if (slack >= 0) {
    next_flush_ += settings_.interval;
    // A late call flushes once and skips the missed turns: with interval 10 and a flush due at
    // 110, a call at 137 sets the next to 147.
    if (diff(now, next_flush_) >= 0) next_flush_ = now + settings_.interval;
    flush();
  }
}

uint32_t Engine::check(uint32_t now) const {
  if (!updated_) return now;
  uint32_t next_flush = next_flush_;
  const int32_t slack = diff(now, next_flush);
  // Treats a clock jump as update() does, so the two agree on when a flush is due.
  if (slack >= kClockJump || slack < -kClockJump) next_flush = now;
  if (diff(now, next_flush) >= 0) return now;
  int32_t wait = diff(next_flush, now);
  for (const Segment& seg : send_buffer_) {
    const int32_t until = diff(seg.resend_at, now);
    if (until <= 0) return now;
    wait = std::min(wait, until);
  }
  wait = std::min<int32_t>(wait, static_cast<int32_t>(settings_.interval));
  return now + static_cast<uint32_t>(wait);
}

// Segments packed into datagrams of at most the buffer's size, each sent when the
// next does not fit, and the last at emit().
class Engine::Datagrams {
 public:
  // One window value serves the whole flush.
  Datagrams(Engine& engine, uint16_t wnd) : e_(engine), wnd_(wnd) {}

  // Appends one segment; with its header it must fit an empty buffer. Each carries rcv_nxt_ as
  // una, whatever its command.
  void put(Command cmd, uint8_t frg, uint32_t ts, uint32_t sn, std::span<const uint8_t> data) {
    if (used_ + kHeaderSize + data.size() > e_.buffer_.size()) emit();
    uint8_t* q = e_.buffer_.data() + used_;
    put_u32le(q, e_.conv_);
    q[4] = static_cast<uint8_t>(cmd);
    q[5] = frg;
    q[6] = static_cast<uint8_t>(wnd_);
    q[7] = static_cast<uint8_t>(wnd_ >> 8);
    put_u32le(q + 8, ts);
    put_u32le(q + 12, sn);
    put_u32le(q + 16, e_.rcv_nxt_);
    put_u32le(q + 20, static_cast<uint32_t>(data.size()));
    copy_bytes(q + kHeaderSize, data.data(), data.size());
    used_ += kHeaderSize + data.size();
  }

  void emit() {
    if (used_ == 0) return;
    // The span points into buffer_, which the next put() overwrites, so the callback must use or
    // copy the bytes before it returns.
    e_.output_(std::span<const uint8_t>(e_.buffer_.data(), used_));
    used_ = 0;
  }

 private:
  Engine& e_;
  const uint16_t wnd_;
  size_t used_ = 0;
};

// A closed remote window would stall forever if its reopening were lost: ask, backing off.
void Engine::probe_remote_window() {
  if (remote_window_ != 0) {
    probe_wait_ = 0;
    probe_at_ = 0;
    return;
  }
  // The first flush that finds the window closed just starts the timer; the first question goes
  // out 7000 ms later if it is still closed.
  if (probe_wait_ == 0) {
    probe_wait_ = kProbeInitial;
    probe_at_ = current_ + probe_wait_;
  } else if (diff(current_, probe_at_) >= 0) {
    probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
    probe_at_ = current_ + probe_wait_;
    ask_window_ = true;
  }
}

// Numbers are given out here, counted from the oldest unacknowledged sn: with snd_una_ 5 and a
// window of 3, sn 5 to 7 may be outstanding. A gap at the front therefore holds back new data even
// when later segments were acknowledged.
void Engine::take_into_send_window() {
  uint32_t window = std::min(settings_.send_window, remote_window_);
  if (settings_.congestion_control) window = std::min(window, cwnd_);
  while (!send_queue_.empty() && diff(snd_nxt_, snd_una_ + window) < 0) {
    Segment seg = std::move(send_queue_.front());
    send_queue_.pop_front();
    seg.sn = snd_nxt_++;
    send_buffer_.push_back(std::move(seg));
  }
}

// New segments, those whose time-out came, and those acknowledged past often enough.
Engine::Resent Engine::send_due_segments(Datagrams& out, uint32_t resend_after) {
  Resent resent;
  for (Segment& seg : send_buffer_) {
    bool send = false;
    if (seg.transmissions == 0) {
      send = true;
      seg.rto = rto_;
      seg.resend_at = current_ + seg.rto;
    } else if (diff(current_, seg.resend_at) >= 0) {
      send = true;
      resent.timed_out = true;
      // In no-delay mode the time-out grows by half, 200, 300, 450; otherwise it at least doubles.
      const uint32_t step = settings_.no_delay ? seg.rto / 2 : std::max(seg.rto, rto_);
      seg.rto = std::min(seg.rto + step, kRtoMax);
      seg.resend_at = current_ + seg.rto;
    } else if (seg.fast_acks >= resend_after && seg.transmissions <= kFastResendLimit) {
      send = true;
      resent.fast = true;
      seg.fast_acks = 0;
      // A fast resend restarts the timer without lengthening it, since later segments are getting
      // through.
      seg.resend_at = current_ + seg.rto;
    }
    if (!send) continue;
    ++seg.transmissions;
    seg.ts = current_;
    out.put(Command::kPush, seg.frg, seg.ts, seg.sn, seg.data);
    // The count includes the first sending. This just sets a flag; sending goes on.
    if (seg.transmissions >= settings_.dead_link) dead_ = true;
  }
  return resent;
}

void Engine::adjust_congestion_window(Resent resent, uint32_t resend_after) {
  const uint32_t mss = this->mss();
  if (resent.fast) {
    // With 20 in flight and a threshold of 2, ssthresh_ becomes 10 and cwnd_ 12. A time-out in the
    // same flush is handled after this and cuts cwnd_ to 1.
    const uint32_t in_flight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(in_flight / 2, kSsthreshMin);
    cwnd_ = ssthresh_ + resend_after;
    cwnd_bytes_ = cwnd_ * mss;
  }
  if (resent.timed_out) {
    ssthresh_ = std::max(cwnd_ / 2, kSsthreshMin);
    cwnd_ = 1;
    cwnd_bytes_ = mss;
  }
  // With a window of 0 nothing new would be sent, so no acknowledgement could come back to enlarge
  // it.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    cwnd_bytes_ = mss;
  }
}

void Engine::flush() {
  if (!updated_) return;
  Datagrams out(*this, unused_window());
  for (const auto& [sn, ts] : acks_) out.put(Command::kAck, 0, ts, sn, {});
  acks_.clear();

  probe_remote_window();
  if (ask_window_) out.put(Command::kWindowAsk, 0, 0, 0, {});
  if (tell_window_) out.put(Command::kWindowTell, 0, 0, 0, {});
  ask_window_ = false;
  tell_window_ = false;

  // Must precede send_due_segments() so that newly numbered segments leave in this flush. The
  // congestion window is adjusted last and takes effect at the next one.
  take_into_send_window();
  const uint32_t resend_after =
      settings_.fast_resend > 0 ? settings_.fast_resend : std::numeric_limits<uint32_t>::max();
  const Resent resent = send_due_segments(out, resend_after);
  out.emit();
  if (settings_.congestion_control) adjust_congestion_window(resent, resend_after);
}

}  // namespace kcp
