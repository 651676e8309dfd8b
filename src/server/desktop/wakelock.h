#pragma once

// Keeps the computer awake while authorised sessions exist. Connections only
// report their counts; one thread, started on the first report, owns the lock and
// takes or drops it as the counts and the option "keep-awake-during-incoming-sessions"
// say.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "wyq_common/error.h"

namespace server {

// (all authorised connections, authorised Remote connections among them)
using AuthedCounts = std::pair<size_t, size_t>;

namespace detail {
struct WakelockChannelCore {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<AuthedCounts> items;
  size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// Sending end of the unbounded channel to the wake-lock thread; never waits.
class WakelockSender {
 public:
  WakelockSender() = default;
  WakelockSender(const WakelockSender& other);
  WakelockSender& operator=(const WakelockSender& other);
  WakelockSender(WakelockSender&& other) noexcept : core_(std::move(other.core_)) {}
  WakelockSender& operator=(WakelockSender&& other) noexcept;
  ~WakelockSender();
  // Fails once the receiving end is gone.
  wyq_common::Result<void> send(AuthedCounts counts) const;

 private:
  friend std::pair<WakelockSender, class WakelockReceiver> wakelock_channel();
  explicit WakelockSender(std::shared_ptr<detail::WakelockChannelCore> core);
  std::shared_ptr<detail::WakelockChannelCore> core_;
};

class WakelockReceiver {
 public:
  WakelockReceiver(WakelockReceiver&&) noexcept = default;
  ~WakelockReceiver();
  // Blocks for the next pair; fails once every sender is gone and nothing is left.
  wyq_common::Result<AuthedCounts> recv();
  // The same, but gives up after `wait`: no pair (nullopt) then.
  wyq_common::Result<std::optional<AuthedCounts>> recv_for(std::chrono::milliseconds wait);

 private:
  friend std::pair<WakelockSender, WakelockReceiver> wakelock_channel();
  explicit WakelockReceiver(std::shared_ptr<detail::WakelockChannelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WakelockChannelCore> core_;
};

std::pair<WakelockSender, WakelockReceiver> wakelock_channel();

struct WakelockSenderSlot {
  std::mutex mu;
  WakelockSender sender;
};
// Created on first use together with the wake-lock thread, which owns the
// receiving end for the rest of the process.
WakelockSenderSlot& WAKELOCK_SENDER();

// The keep-awake setting the wake-lock thread applied last; none before its first pair.
struct WakelockKeepAwake {
  std::mutex mu;
  std::optional<bool> value;
};
WakelockKeepAwake& WAKELOCK_KEEP_AWAKE();

// Whether the option keeps the computer awake: anything but exactly "N", absent too.
bool keep_awake_during_sessions();

// The lock itself. The wake-lock thread is its only user: take is called only
// while no lock is held, release only while one is.
class WakeLocker {
 public:
  virtual ~WakeLocker() = default;
  virtual void take(bool display) = 0;
  virtual void release() = 0;
  // The lock taken got neither a handle nor an inhibit: worth another try.
  virtual bool holds_nothing() const { return false; }
};
// The system's lock: logind, then the session bus's idle inhibitors.
std::unique_ptr<WakeLocker> make_default_wake_locker();

// How long an empty lock waits before it is tried again while the count stays positive.
inline constexpr std::chrono::milliseconds kWakelockRetry{30000};

// What the thread does with one pair: stores the setting in WAKELOCK_KEEP_AWAKE,
// keeps a lock while `total` is positive and keeping awake is on, drops it otherwise.
class WakelockKeeper {
 public:
  explicit WakelockKeeper(WakeLocker& locker) : locker_(locker) {}
  void handle(size_t total);
  // Drops a held lock.
  void drop();
  bool held() const { return held_; }
  // A held lock that keeps nothing awake: handle the last count again after a while.
  bool needs_retry() const { return held_ && locker_.holds_nothing(); }
  void retry() { handle(last_total_); }

 private:
  WakeLocker& locker_;
  bool held_ = false;
  size_t last_total_ = 0;
};

// The thread's body: handles pairs until the channel fails, then drops a held lock.
// `handled` sees every pair after it was acted on.
void run_wakelock_loop(WakelockReceiver rx, WakeLocker& locker,
                       const std::function<void(AuthedCounts)>& handled = {},
                       std::chrono::milliseconds retry_every = kWakelockRetry);

// Tests: replace the back end of the process's wake-lock thread (the previous one
// is dropped without a release), and see every pair that thread handles.
void set_wake_locker(std::unique_ptr<WakeLocker> locker);
void set_wakelock_observer(std::function<void(AuthedCounts)> observer);

}  // namespace server
