#pragma once

// Keeps the computer awake while authorised sessions exist. Connections only
// report their counts; one thread, started on the first report, owns the lock and
// takes or drops it as the counts and the option "keep-awake-during-incoming-sessions"
// say.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "channel/mailbox.h"
#include "channel/slot.h"

namespace server {

// (all authorised connections, authorised Remote connections among them)
using AuthedCounts = std::pair<size_t, size_t>;

// The unbounded channel to the wake-lock thread: sending never waits and fails
// once the thread's end is gone; the thread's end is closed() once every sender
// is gone and nothing is left.
using WakelockSender = channel::MailboxSender<AuthedCounts>;
using WakelockReceiver = channel::MailboxReceiver<AuthedCounts>;

// Created on first use together with the wake-lock thread, which owns the
// receiving end for the rest of the process.
channel::Slot<WakelockSender>& WAKELOCK_SENDER();

// The keep-awake setting the wake-lock thread applied last; none before its first pair.
channel::Slot<std::optional<bool>>& WAKELOCK_KEEP_AWAKE();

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

// The thread's body: handles pairs until the channel closes, then drops a held lock.
// `handled` sees every pair after it was acted on.
void run_wakelock_loop(WakelockReceiver rx, WakeLocker& locker,
                       const std::function<void(AuthedCounts)>& handled = {},
                       std::chrono::milliseconds retry_every = kWakelockRetry);

// Tests: replace the back end of the process's wake-lock thread (the previous one
// is dropped without a release), and see every pair that thread handles.
void set_wake_locker(std::unique_ptr<WakeLocker> locker);
void set_wakelock_observer(std::function<void(AuthedCounts)> observer);

// Hands (all authorised, authorised Remote) to the wake-lock thread.
void report_authed_counts();

}  // namespace server
