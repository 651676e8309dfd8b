#pragma once

// What both ends of a multiplexed port forward share: the flow-control windows of a
// channel, the commands a frame handler gives a channel's writer, and the
// controlling side's tunnel with its channel table.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/port_forward/channel.h"
#include "base/wire/wire.h"
#include "channel/mailbox.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace port_forward_mux {

// A watch on the channel set: a version raised at every change, and closed when the
// state goes. Watchers keep their own copy of the handle.
class ChangeSignal {
 public:
  void raise();
  void close();
  uint64_t version() const;
  bool closed() const;
  // Waits until the version is past `seen` or the signal is closed; false at the deadline.
  bool wait_past(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

// The channel rules both ends share live in the port-forward model.
inline constexpr uint32_t INITIAL_WINDOW = base::port_forward::INITIAL_WINDOW;
inline constexpr uint32_t MAX_WINDOW = base::port_forward::kChannelWindow;
inline constexpr uint32_t MIN_FRAME_COST = base::port_forward::kMinCost;
inline constexpr uint32_t WINDOW_RETURN_THRESHOLD = 131072;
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

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint32_t credit_;
  bool woken_ = false;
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

// The controlling side's tunnel: the channels of one multiplexed login.
class Tunnel {
 public:
  Tunnel();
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

 private:
  std::shared_ptr<ChangeSignal> closed_signal_ = std::make_shared<ChangeSignal>();
  bool closed_ = false;
  mutable std::mutex table_mu_;
  std::unordered_map<uint32_t, ChannelEntry> table_;
  RefusalLimiter limiter_;
  uint32_t next_id_ = 1;
};

}  // namespace port_forward_mux
