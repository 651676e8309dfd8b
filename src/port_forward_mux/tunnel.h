#pragma once

// What both ends of a multiplexed port forward share: the flow-control windows of a
// channel, the commands a frame handler gives a channel's writer, and the
// controlling side's tunnel with its channel table.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/port_forward/channel.h"
#include "base/wire/wire.h"
#include "channel/mailbox.h"
#include "channel/signal.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace port_forward_mux {

// Callbacks run on every change of a cell; each lives as long as the token its
// registration returned, so a watcher that goes stops being called.
class Watchers {
 public:
  using Token = std::shared_ptr<std::function<void()>>;
  Token add(std::function<void()> fn);
  // Calls every live callback; the caller holds none of its own locks.
  void notify();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<std::function<void()>>> fns_;
};

// A boolean cell with change notification: its writer sets it, and closes it when
// the writer goes. A version is raised at every change.
class ChangeSignal {
 public:
  void raise();
  void set(bool value);
  void close();
  bool value() const;
  uint64_t version() const;
  bool closed() const;
  // The value is true or the writer is gone: what a watcher stops on.
  bool fired() const { return value() || closed(); }
  // Waits until the version is past `seen` or the signal is closed; false at the deadline.
  bool wait_past(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  // `fn` runs on the changing thread after every change, until the token goes.
  Watchers::Token watch(std::function<void()> fn) const { return watchers_.add(std::move(fn)); }

 private:
  void changed();
  mutable std::mutex mu_;
  // Not a channel::Signal: waiters wait for a version past theirs, and value and
  // version change together under this lock.
  mutable std::condition_variable cv_;
  mutable Watchers watchers_;
  uint64_t version_ = 0;
  bool value_ = false;
  bool closed_ = false;
};

// The channel rules both ends share live in the port-forward model.
inline constexpr uint32_t INITIAL_WINDOW = base::port_forward::INITIAL_WINDOW;
inline constexpr uint32_t MAX_WINDOW = base::port_forward::kChannelWindow;
inline constexpr uint32_t MIN_FRAME_COST = base::port_forward::kMinCost;
// Written credit goes back once it exceeds the model's threshold.
inline constexpr uint32_t WINDOW_RETURN_THRESHOLD = base::port_forward::kUpdateThreshold + 1;
inline constexpr size_t MAX_CHANNELS = base::port_forward::kMaxChannels;
inline constexpr size_t MAX_REFUSAL_TEXTS = 8;
inline constexpr std::chrono::seconds REFUSAL_QUIET{10};

// Window cost of one data frame: even an empty one costs something, so a peer
// cannot flood a channel with tiny frames for free.
uint32_t frame_cost(size_t payload_len);

// Credit this side may still spend on a channel.
class SendWindow {
 public:
  explicit SendWindow(uint32_t credit = INITIAL_WINDOW) : credit_(credit) {}
  void add(uint32_t n);
  uint32_t credit() const;
  // Spends `cost` when the credit covers it.
  bool try_take(uint32_t cost);
  // Waits for the next wake-up (a stored one returns at once); false at the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Takes up to `most` of the credit when at least `least` is there; 0 otherwise.
  uint32_t take_grant(uint32_t least, uint32_t most);
  // The waiting sender's wake-up, run on the adding thread after each add.
  void set_waker(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  uint32_t credit_;
  channel::Signal woken_;
  std::function<void()> wake_;
};

// Credit the peer may still spend on a channel, and what was written locally but not
// yet returned to it.
class RecvWindow {
 public:
  explicit RecvWindow(uint32_t credit = MAX_WINDOW) : credit_(credit) {}
  // Spends the cost of a received payload; false when the peer overran the window.
  bool take(uint32_t cost);
  // Notes `cost` bytes written to the local connection; returns the window to give
  // back once at least the threshold has built up.
  std::optional<uint32_t> written(uint32_t cost);
  // Raises the credit by `n`, saturating.
  void grow(uint32_t n);
  uint32_t credit() const;
  uint32_t consumed() const;

 private:
  mutable std::mutex mu_;
  uint32_t credit_;
  uint32_t consumed_ = 0;
};

struct ChannelCommand {
  struct Data {
    base::wire::Bytes payload;
  };
  struct Close {};
  struct Abort {};
  std::variant<Data, Close, Abort> what;
};

using CommandSender = channel::MailboxSender<ChannelCommand>;
using CommandReceiver = channel::MailboxReceiver<ChannelCommand>;

struct ChannelEntry {
  CommandSender commands;
  std::shared_ptr<SendWindow> send;
  std::shared_ptr<RecvWindow> recv;
  bool opened = false;
};

// Shows a refusal text at most once per quiet spell, and few different ones at once.
class RefusalLimiter {
 public:
  bool should_report(const std::string& text, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// A queue of messages read by one task. A bounded queue makes its senders wait
// for room; both kinds fail for senders once the reader is gone. Not a Mailbox: a
// full Mailbox refuses and drops the item, where a tunnel's data must wait for the
// writer to make room.
class FrameQueue;
class FrameReceiver;

class FrameSender {
 public:
  // Waits for room in a bounded queue; false once the reader is gone.
  asio::awaitable<bool> send(message::Message msg) const;
  // Never waits; false when the reader is gone or a bounded queue is full.
  bool push(message::Message msg) const;
  bool reader_alive() const;

 private:
  friend class FrameReceiver;
  explicit FrameSender(std::shared_ptr<FrameQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<FrameQueue> q_;
};

class FrameReceiver {
 public:
  // capacity 0: unbounded.
  explicit FrameReceiver(size_t capacity = 0);
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;
  ~FrameReceiver();
  FrameSender sender() const { return FrameSender(q_); }
  std::optional<message::Message> try_pop();
  // Run on the pushing thread after every push.
  void set_waker(std::function<void()> wake);

 private:
  void close();
  std::shared_ptr<FrameQueue> q_;
};

inline constexpr size_t DATA_QUEUE_CAPACITY = 128;

// Where a channel's I/O sends its frames: the controlling side's two tunnel
// queues, or the controlled side's connection writer.
class TunnelSender {
 public:
  using Error = wyq_common::IoError;
  // The controlled side's connection queue: stamps, shares and queues a message;
  // false once the connection's writer is gone.
  using PostFn = std::function<bool(message::Message)>;

  static TunnelSender controller(FrameSender data, FrameSender control);
  static TunnelSender controlled(PostFn post);

  // Data, open and close frames; the controlling side waits for room in its data queue.
  asio::awaitable<std::expected<void, Error>> send(message::Message msg) const;
  // Window updates: never waits.
  std::expected<void, Error> send_now(message::Message msg) const;
  // The reader of the frames is gone.
  bool closed() const;

 private:
  struct Controller {
    FrameSender data;
    FrameSender control;
  };
  struct Controlled {
    PostFn post;
  };
  explicit TunnelSender(std::variant<Controller, Controlled> v) : v_(std::move(v)) {}
  std::variant<Controller, Controlled> v_;
};

// The receiving ends of a tunnel's two queues, for its tunnel task.
struct TunnelQueues {
  FrameReceiver data{DATA_QUEUE_CAPACITY};
  FrameReceiver control;
};

// The controlling side's tunnel: the channels of one multiplexed login.
class Tunnel {
 public:
  // A tunnel whose frames nobody reads (tests of the frame handler).
  Tunnel();
  explicit Tunnel(TunnelSender sink);
  // A tunnel and the receiving ends of its queues, which go to its tunnel task.
  static std::pair<std::shared_ptr<Tunnel>, TunnelQueues> make();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();

  // Takes the next free id and enters a channel under it.
  wyq_common::Result<uint32_t> add_channel(ChannelEntry entry);
  void remove_channel(uint32_t id);
  size_t channel_count() const;
  bool has_channel(uint32_t id) const;
  // The window handles of a channel, for tests and the channel's I/O.
  std::optional<ChannelEntry> channel(uint32_t id) const;
  // Tests move the counter to see it wrap.
  void set_next_id(uint32_t id) { next_id_ = id; }

  // One frame from the controlled side; a refusal text to show, if any.
  std::optional<std::string> handle_frame(const message::PortForwardChannel& frame,
                                          std::chrono::steady_clock::time_point now);
  std::optional<std::string> handle_frame(const message::PortForwardChannel& frame) {
    return handle_frame(frame, std::chrono::steady_clock::now());
  }
  void close_all();
  bool closed() const;
  std::shared_ptr<const ChangeSignal> closed_signal() const { return closed_signal_; }
  const TunnelSender& sink() const { return sink_; }

 private:
  std::shared_ptr<ChangeSignal> closed_signal_ = std::make_shared<ChangeSignal>();
  TunnelSender sink_;
  bool closed_ = false;
  mutable std::mutex table_mu_;
  std::unordered_map<uint32_t, ChannelEntry> table_;
  RefusalLimiter limiter_;
  uint32_t next_id_ = 1;
};

// The listener's view of its tunnel: none yet, a live one, a peer that does not
// multiplex, or a failed attempt. Watchers are told of every replacement.
class TunnelState {
 public:
  struct NoTunnel {};
  struct Ready {
    std::shared_ptr<Tunnel> tunnel;
  };
  struct Legacy {};
  struct Failed {};
  using Value = std::variant<NoTunnel, Ready, Legacy, Failed>;

  Value get() const;
  void set(Value value);
  uint64_t version() const;
  Watchers::Token watch(std::function<void()> fn) const { return watchers_.add(std::move(fn)); }

 private:
  mutable std::mutex mu_;
  mutable Watchers watchers_;
  Value value_ = NoTunnel{};
  uint64_t version_ = 0;
};

}  // namespace port_forward_mux
