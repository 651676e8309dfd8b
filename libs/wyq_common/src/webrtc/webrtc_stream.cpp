// The data path of a WebRTC stream: frames cut into fragments behind a one-byte
// header and put together again, the waits on the stream's state, and the
// operations its owner calls after set-up.

#include <asio/post.hpp>

#include "stream_parts.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"
#include "wyq_common/webrtc/signalling.h"

namespace wyq_common::webrtc {

namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc";
constexpr size_t kReassemblyReserve = size_t{8} << 20;

IoError io_error(IoErrorKind kind, std::string text) { return IoError{kind, std::move(text)}; }

// The next message of the channel. A read abandoned by its waiter stays in
// `slot` for the next call, so nothing of a frame is lost.
asio::awaitable<ReadOutcome> read_message(const std::shared_ptr<ReadSlot>& slot,
                                          const std::shared_ptr<stack::DataChannel>& ch) {
  for (;;) {
    auto signal = co_await Signal::make();
    bool start = false;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->ready) {
        ReadOutcome r = std::move(*slot->ready);
        slot->ready.reset();
        co_return r;
      }
      slot->waiters.add(signal);
      start = !std::exchange(slot->outstanding, true);
    }
    if (start) {
      ch->read([slot](ReadOutcome r) {
        std::vector<std::weak_ptr<Signal>> woken;
        {
          std::lock_guard lock(slot->mutex);
          slot->ready = std::move(r);
          slot->outstanding = false;
          woken = slot->waiters.take();
        }
        Waiters::wake(woken);
      });
    }
    co_await signal->wait(0);
  }
}

bool relayed_side(std::string_view side) {
  // "(local) udp relay 1.2.3.4:5 ...": the third word is the candidate type.
  size_t word = 0;
  size_t at = 0;
  while (at < side.size()) {
    while (at < side.size() && side[at] == ' ') ++at;
    const size_t end = std::min(side.find(' ', at), side.size());
    if (end > at && ++word == 3) return side.substr(at, end - at) == "relay";
    at = end;
  }
  return false;
}

}  // namespace

bool pair_text_is_relayed(std::string_view text) {
  const size_t cut = text.find(" <-> ");
  if (cut == std::string_view::npos) return relayed_side(text);
  return relayed_side(text.substr(0, cut)) || relayed_side(text.substr(cut + 5));
}

WebRtcStream::WebRtcStream(std::shared_ptr<Shared> shared, std::string session_key, uint64_t connect_timeout_ms,
                           bool relay_only)
    : shared_(std::move(shared)),
      session_key_(std::move(session_key)),
      connect_timeout_ms_(connect_timeout_ms),
      relay_only_(relay_only) {}
WebRtcStream::WebRtcStream(WebRtcStream&&) noexcept = default;
WebRtcStream& WebRtcStream::operator=(WebRtcStream&&) noexcept = default;
WebRtcStream::~WebRtcStream() = default;

WebRtcStream WebRtcStream::clone() const {
  return WebRtcStream(shared_, session_key_, connect_timeout_ms_, relay_only_);
}
const std::string& WebRtcStream::local_endpoint() const { return shared_->local_endpoint; }
const std::string& WebRtcStream::session_key() const { return session_key_; }

std::optional<CandidateReceiver> WebRtcStream::take_candidate_rx() {
  std::lock_guard lock(shared_->candidate_mutex);
  return std::exchange(shared_->candidate_rx, std::nullopt);
}

Result<void> WebRtcStream::set_remote_endpoint(std::string_view endpoint) {
  auto json = decode_endpoint(endpoint);
  if (!json) return std::unexpected(json.error());
  WLOG_DEBUG("WebRTC set remote sdp ({} bytes)", json->size());
  auto description = read_session_description(*json);
  if (!description) return std::unexpected(description.error());
  return shared_->peer_connection->set_remote_description(
      {std::string(sdp_type_name(description->type)), description->sdp});
}

Result<std::string> WebRtcStream::sdp_fingerprint(Description which) const {
  const auto& peer = *shared_->peer_connection;
  auto description = which == Description::Local ? peer.local_description() : peer.remote_description();
  if (!description) return make_error("PeerConnection description is not set");
  return sdp_fingerprint_of(description->sdp);
}

asio::awaitable<Result<std::string>> WebRtcStream::local_dtls_fingerprint() const {
  co_return sdp_fingerprint(Description::Local);
}

StreamState WebRtcStream::state() const { return shared_->state->get(); }

asio::awaitable<Result<void>> WebRtcStream::wait_connected(uint64_t ms) {
  auto r = co_await shared_->state->wait_open(ms);
  if (!r) co_return make_error("WebRTC wait_connected timeout");
  co_return std::move(*r);
}

namespace {

std::shared_ptr<stack::DataChannel> detach_channel(WebRtcStream::Shared& shared) {
  std::lock_guard lock(shared.detached_mutex);
  if (!shared.detached_channel) shared.detached_channel = shared.data_channel->get();
  return shared.detached_channel;
}

// A send's hold on the permit. Unwound before it finished (its caller dropped
// it) after a fragment that announces more went to the channel, it closes the
// connection with the permit, as a time-out does: the peer would otherwise join
// the unfinished frame to the next one.
class SendAttempt {
 public:
  SendAttempt(std::shared_ptr<stack::PeerConnection> peer, SendPermit permit)
      : peer_(std::move(peer)), permit_(std::move(permit)) {}
  SendAttempt(const SendAttempt&) = delete;
  SendAttempt& operator=(const SendAttempt&) = delete;
  ~SendAttempt() {
    if (!done_ && handed_more_) close_peer_in_background(std::move(peer_), std::move(permit_));
  }
  void handed(bool more) { handed_more_ |= more; }
  void written() { sent_ = true; }
  bool sent() const { return sent_; }
  // Gives the permit back, keeping the connection.
  void keep() { done_ = true; }
  void close_now() {
    done_ = true;
    close_peer_in_background(std::move(peer_), std::move(permit_));
  }

 private:
  std::shared_ptr<stack::PeerConnection> peer_;
  SendPermit permit_;
  bool handed_more_ = false;
  bool sent_ = false;
  bool done_ = false;
};

// The fragments of one frame in the stack's hands (at most kFragmentsInFlight).
struct FragmentWrites {
  std::mutex mutex;
  size_t pending = 0;
  size_t written = 0;
  std::optional<stack::ChannelError> error;
  std::shared_ptr<Signal> waiter;

  void finished(std::expected<void, stack::ChannelError> r) {
    std::shared_ptr<Signal> woken;
    {
      std::lock_guard lock(mutex);
      --pending;
      if (r) {
        ++written;
      } else if (!error) {
        error = std::move(r.error());
      }
      woken = std::move(waiter);
    }
    if (woken) woken->notify();
  }
  // Until fewer than `most` are pending or one failed; false when the limit passed.
  asio::awaitable<bool> wait_below(size_t most, uint64_t ms, std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto signal = co_await Signal::make();
      {
        std::lock_guard lock(mutex);
        if (error || pending < most) co_return true;
        waiter = signal;
      }
      const auto left = wait_left(ms, until);
      if (!left) co_return false;
      const uint64_t wait_ms = *left;
      if (!co_await signal->wait(wait_ms)) co_return false;
    }
  }
};

asio::awaitable<std::expected<void, IoError>> write_fragments(WebRtcStream::Shared& shared, const Bytes& frame,
                                                              SendAttempt& attempt, uint64_t ms) {
  auto open = co_await shared.state->wait_open(0);
  if (!open || !*open) co_return std::unexpected(io_error(IoErrorKind::Other, open ? open->error().what() : ""));
  auto ch = detach_channel(shared);
  const auto until = detail::deadline_after(ms);
  auto writes = std::make_shared<FragmentWrites>();
  const auto timed_out = [] { return std::unexpected(io_error(IoErrorKind::TimedOut, "WebRTC send timeout")); };
  size_t offset = 0;
  for (bool last = false; !last;) {
    if (!co_await writes->wait_below(kFragmentsInFlight, ms, until)) co_return timed_out();
    {
      std::lock_guard lock(writes->mutex);
      if (writes->error) break;
      ++writes->pending;
    }
    const size_t end = std::min(frame.size(), offset + kFragmentPayload);
    last = frame.size() <= offset + kFragmentPayload;
    Bytes fragment(end - offset + 1);
    fragment[0] = last ? kFragEnd : kFragMore;
    std::copy(frame.begin() + static_cast<ptrdiff_t>(offset), frame.begin() + static_cast<ptrdiff_t>(end),
              fragment.begin() + 1);
    attempt.handed(!last || offset > 0);
    ch->write({std::move(fragment), true},
              [writes](std::expected<void, stack::ChannelError> r) { writes->finished(std::move(r)); });
    offset = end;
  }
  if (!co_await writes->wait_below(1, ms, until)) co_return timed_out();
  std::lock_guard lock(writes->mutex);
  if (writes->written > 0) attempt.written();
  if (writes->error) {
    const auto kind =
        writes->error->kind == stack::ChannelErrorKind::InvalidInput ? IoErrorKind::InvalidInput : IoErrorKind::Other;
    co_return std::unexpected(io_error(kind, writes->error->message));
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace

asio::awaitable<Result<void>> WebRtcStream::send(Bytes frame) {
  const uint64_t t = connect_timeout_ms_;
  if (frame.size() > kMaxFrame) co_return make_error("Overflow");
  if (t > 0) {
    auto open = co_await shared_->state->wait_open(t);
    if (!open) co_return make_error("WebRTC connect timeout");
    if (!*open) co_return std::unexpected(open->error());
  }
  auto permit = co_await shared_->send_gate->acquire(t);
  if (!permit) co_return make_error("WebRTC send gate timeout");
  SendAttempt attempt(shared_->peer_connection, std::move(*permit));
  auto written = co_await write_fragments(*shared_, frame, attempt, t);
  if (!written && (written.error().kind == IoErrorKind::TimedOut || attempt.sent())) {
    attempt.close_now();
  } else {
    attempt.keep();
  }
  if (!written) co_return make_error(written.error().message);
  co_return Result<void>{};
}

asio::awaitable<NextItem> WebRtcStream::recv() {
  Shared& s = *shared_;
  auto fail = [&](IoErrorKind kind, std::string text) -> NextItem {
    s.reassembly.clear();
    close_peer_in_background(s.peer_connection);
    return std::unexpected(io_error(kind, std::move(text)));
  };
  auto open = co_await s.state->wait_open(0);
  if (!open || !*open) {
    close_peer_in_background(s.peer_connection);
    co_return std::unexpected(io_error(IoErrorKind::Other, open ? open->error().what() : ""));
  }
  auto ch = detach_channel(s);
  auto lock = co_await s.recv_lock->acquire(0);
  for (;;) {
    auto read = co_await read_message(s.read_slot, ch);
    if (!read) co_return fail(IoErrorKind::Other, fmt::format("data channel read error: {}", read.error().message));
    if (!*read || (*read)->data.empty()) {
      WLOG_DEBUG("WebRTC data channel ended (reset or empty message)");
      s.reassembly = {};
      s.reassembly_budget.release();
      close_peer_in_background(s.peer_connection);
      co_return std::nullopt;
    }
    Bytes& data = (*read)->data;
    const size_t n = data.size();
    s.bytes_received += n;
    const uint8_t h = data[0];
    if (h != kFragEnd && h != kFragMore) {
      co_return fail(IoErrorKind::InvalidData,
                     fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", h));
    }
    if (h == kFragMore && n == 1) {
      co_return fail(IoErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
    }
    if (s.reassembly.size() + n - 1 > s.max_message_size) {
      co_return fail(IoErrorKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size");
    }
    if (h == kFragEnd && s.reassembly.empty()) {
      // The frame stays in the stack's buffer: only the header byte goes.
      data.erase(data.begin());
      co_return std::move(data);
    }
    // Room for a frame as large as the last one (within reason): no growing copies on the way.
    if (s.reassembly.empty()) {
      s.reassembly.reserve(std::min({s.last_frame_size, s.max_message_size.load(), kReassemblyReserve}));
    }
    if (!s.reassembly_budget.hold(std::max(s.reassembly.capacity(), s.reassembly.size() + n - 1))) {
      co_return fail(IoErrorKind::InvalidData, "Frame memory budget exhausted");
    }
    s.reassembly.insert(s.reassembly.end(), data.begin() + 1, data.end());
    if (h == kFragEnd) {
      s.last_frame_size = s.reassembly.size();
      s.reassembly_budget.release();
      co_return std::exchange(s.reassembly, {});
    }
  }
}

std::optional<bool> WebRtcStream::is_relayed_route() const {
  if (relay_only_) return true;
  auto pair = shared_->peer_connection->selected_pair();
  if (!pair) return std::nullopt;
  return pair_text_is_relayed(pair->text);
}

std::optional<std::string> WebRtcStream::route_text() const {
  auto pair = shared_->peer_connection->selected_pair();
  if (!pair) return std::nullopt;
  return pair->text;
}

asio::awaitable<void> WebRtcStream::close() {
  auto peer = shared_->peer_connection;
  auto ex = io_executor();
  if (!ex) {
    peer->close();
    co_return;
  }
  auto done = co_await Signal::make();
  asio::post(*ex, [peer, done] {
    peer->close();
    done->notify();
  });
  co_await done->wait(0);
}

std::shared_ptr<stack::PeerConnection> WebRtcStream::peer_connection() const { return shared_->peer_connection; }
void WebRtcStream::set_key_exchanged(bool value) { shared_->key_exchanged = value; }
bool WebRtcStream::key_exchanged() const { return shared_->key_exchanged; }
uint64_t WebRtcStream::bytes_received() const { return shared_->bytes_received; }
void WebRtcStream::set_frame_limit(size_t bytes) { shared_->max_message_size = std::min(bytes, kMaxFrame); }
void WebRtcStream::set_frame_budget(std::shared_ptr<tcp::FrameBudget> budget) {
  shared_->reassembly_budget.use(std::move(budget));
}
size_t WebRtcStream::frame_limit() const { return shared_->max_message_size; }

Result<void> add_remote_ice_candidates(const WebRtcStream& stream, std::string_view candidate_json) {
  if (candidate_json.empty()) return {};
  auto init = read_candidate_json(candidate_json);
  if (!init) return std::unexpected(init.error());
  stack::IceCandidate candidate;
  candidate.candidate = std::move(init->candidate);
  if (init->sdp_mid && !init->sdp_mid->empty()) candidate.sdp_mid = *init->sdp_mid;
  candidate.sdp_mline_index = init->sdp_mline_index.value_or(0);
  return stream.peer_connection()->add_remote_candidate(candidate);
}

}  // namespace wyq_common::webrtc
