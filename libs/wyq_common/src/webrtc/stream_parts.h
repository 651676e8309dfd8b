#pragma once

// The shared parts of a WebRTC stream and the waits between the stack's thread
// and the stream's users.
//
// Threads: the stack calls its handlers on its own thread; users await on any
// executor. Every part here guards itself with a plain mutex held only for a
// copy or a flag, never across a wait or a call into the stack. Lock order:
// the peer cache before a stream's parts; no part's lock is held while taking another.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "channel/slot.h"
#include "wyq_common/tcp/frame_budget.h"
#include "wyq_common/webrtc/ice_servers.h"
#include "wyq_common/webrtc/stack/peer_connection.h"
#include "wyq_common/webrtc/webrtc_stream.h"

namespace wyq_common::webrtc {

// Fragments of one frame handed to the stack before the first is taken: the
// transport's send buffer never runs dry between two of them.
inline constexpr size_t kFragmentsInFlight = 16;

// What is left of a limit of `ms` (0: none) that ends at `until`, as a wait of at
// least 1 ms; 0 without a limit, nothing once it has passed.
inline std::optional<uint64_t> wait_left(uint64_t ms, std::chrono::steady_clock::time_point until) {
  if (ms == 0) return uint64_t{0};
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return std::nullopt;
  return std::max<uint64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
}

// A one-shot wake-up that may come from any thread, awaited on the waiter's executor.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  static asio::awaitable<std::shared_ptr<Signal>> make();
  explicit Signal(asio::any_io_executor ex);
  ~Signal();
  void notify();
  // False when `ms` (0: no limit) passed first.
  asio::awaitable<bool> wait(uint64_t ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Wakes every waiter registered at the moment of `notify_all`.
class Waiters {
 public:
  void add(const std::shared_ptr<Signal>& s) { list_.push_back(s); }
  std::vector<std::weak_ptr<Signal>> take() { return std::exchange(list_, {}); }
  static void wake(const std::vector<std::weak_ptr<Signal>>& list) {
    for (const auto& w : list) {
      if (auto s = w.lock()) s->notify();
    }
  }

 private:
  std::vector<std::weak_ptr<Signal>> list_;
};

class StateWatch {
 public:
  StreamState get() const;
  void publish(StreamState state);
  // The handlers hold senders; with none left, a pending stream will never change.
  void sender_added();
  void sender_dropped();
  // Waits for open (success) or closed; nothing (timed out) when `ms` passed.
  asio::awaitable<std::optional<Result<void>>> wait_open(uint64_t ms);

 private:
  mutable std::mutex mutex_;
  StreamState state_;
  size_t senders_ = 0;
  bool senders_gone_ = false;
  Waiters waiters_;
};

// Held by a handler for as long as it may publish.
class StateSender {
 public:
  explicit StateSender(std::shared_ptr<StateWatch> watch) : watch_(std::move(watch)) { watch_->sender_added(); }
  ~StateSender() { watch_->sender_dropped(); }
  StateSender(const StateSender&) = delete;
  StateSender& operator=(const StateSender&) = delete;
  void publish(StreamState s) { watch_->publish(std::move(s)); }

 private:
  std::shared_ptr<StateWatch> watch_;
};

// A gate with one permit, taken in turn by waiters on any executor.
class SendGate : public std::enable_shared_from_this<SendGate> {
 public:
  // Nothing when `ms` (0: no limit) passed first.
  asio::awaitable<std::optional<SendPermit>> acquire(uint64_t ms);
  void release();
  bool taken() const;

 private:
  mutable std::mutex mutex_;
  bool taken_ = false;
  Waiters waiters_;
};

struct CandidateReceiver::Queue {
  std::mutex mutex;
  std::deque<std::string> items;
  bool ended = false;
  bool receiver_gone = false;
  Waiters waiters;
  void push(std::string text);
  void end();
};

// The channel the stream uses; the answering side replaces its placeholder.
using ChannelSlot = ::channel::Slot<std::shared_ptr<stack::DataChannel>>;

struct StreamHandoff {
  std::atomic<uint64_t> holders{0};
  std::atomic<bool> delivered{false};
  std::atomic<bool> abandoned{false};
};

using ReadOutcome = std::expected<std::optional<stack::Message>, stack::ChannelError>;

// One outstanding stack read whose result outlives an abandoned receive.
struct ReadSlot {
  std::mutex mutex;
  bool outstanding = false;
  std::optional<ReadOutcome> ready;
  Waiters waiters;
};

struct WebRtcStream::Shared {
  std::shared_ptr<stack::PeerConnection> peer_connection;
  std::shared_ptr<ChannelSlot> data_channel = std::make_shared<ChannelSlot>();
  std::shared_ptr<StateWatch> state = std::make_shared<StateWatch>();
  std::mutex candidate_mutex;
  std::optional<CandidateReceiver> candidate_rx;
  std::string local_endpoint;
  std::mutex detached_mutex;
  std::shared_ptr<stack::DataChannel> detached_channel;
  std::shared_ptr<SendGate> send_gate = std::make_shared<SendGate>();
  // The receive side: one receiver at a time, the frame being put together.
  std::shared_ptr<SendGate> recv_lock = std::make_shared<SendGate>();
  Bytes reassembly;
  // What the frame being put together holds of the frame memory budget.
  tcp::FrameBudgetHold reassembly_budget;
  size_t last_frame_size = 0;
  std::shared_ptr<ReadSlot> read_slot = std::make_shared<ReadSlot>();
  std::atomic<bool> key_exchanged{false};
  StreamHandoff handoff;
  std::atomic<uint64_t> bytes_received{0};
  std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);
  std::atomic<size_t> max_message_size{kMaxFrame};
};

// The process's stream cache: "offer:"/"answer:" + session key to a copy.
struct PeerCache {
  std::mutex mutex;
  std::map<std::string, WebRtcStream> streams;
};
PeerCache& peer_cache();
// The keys of every entry on `peer`, removed; the caller holds the cache's mutex.
std::vector<std::string> remove_cached_streams_of(std::map<std::string, WebRtcStream>& streams,
                                                  const stack::PeerConnection* peer);

// The stream's own runtime: the stack's I/O context; built once, logged once on failure.
Result<asio::any_io_executor> io_executor();

// Makes one side of the negotiation (see run_on_io_runtime); the handoff guard is
// counted while the cache's mutex is held.
class HandoffGuard;
Result<HandoffGuard> make_stream(const std::string& remote_endpoint, uint64_t connect_timeout_ms, bool relay_only);

class HandoffGuard {
 public:
  HandoffGuard() = default;
  // Counts one holder of `stream`.
  explicit HandoffGuard(WebRtcStream stream);
  HandoffGuard(HandoffGuard&& other) noexcept : stream_(std::move(other.stream_)) { other.stream_.reset(); }
  HandoffGuard& operator=(HandoffGuard&& other) noexcept;
  ~HandoffGuard();
  WebRtcStream* get() { return stream_ ? &*stream_ : nullptr; }
  // The stream, marked delivered; the guard is then empty.
  std::optional<WebRtcStream> deliver();

 private:
  void drop();
  std::optional<WebRtcStream> stream_;
};

void close_abandoned_peer(WebRtcStream stream);

// Test hooks: the stack behind new streams, and the runtime (a failure text
// stands for a build that failed; setting it starts a fresh build). Both reset
// with nullptr / nullopt.
using PeerFactory = std::function<Result<std::shared_ptr<stack::PeerConnection>>(const stack::Configuration&)>;
void set_peer_factory_for_tests(PeerFactory factory);
void set_io_executor_for_tests(std::optional<Result<asio::any_io_executor>> executor);
// The configuration the last stream was made with.
stack::Configuration last_configuration_for_tests();
// How many times the runtime build was attempted.
int runtime_builds_for_tests();

// Whether a selected pair's text ("(local) udp relay ... <-> (remote) ...") names a relay.
bool pair_text_is_relayed(std::string_view text);

// The option's ICE servers in the stack's form: "turn:" over UDP, "turns:" over TLS.
std::vector<stack::IceServerAddress> stack_ice_servers(const std::vector<IceServer>& servers);

}  // namespace wyq_common::webrtc
