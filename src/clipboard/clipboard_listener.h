#pragma once

// The one watcher of the desktop clipboard in the process. Parts of the program
// subscribe under a name with the sending end of their own event queue; the first
// subscription starts the listener thread and the last unsubscription stops it.
// The listener never reads content: a subscriber told of a change reads it itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "channel/mailbox.h"
#include "channel/slot.h"
#include "wyq_common/error.h"

namespace clipboard {

using wyq_common::Error;
using wyq_common::Result;

struct ClipboardListenerEvent {
  enum class Kind : uint8_t { Changed, Stop, StopWithError };
  Kind kind = Kind::Changed;
  std::string error;  // StopWithError only
};

namespace detail {
// The cores below are not channel::Signals: each waits on several fields (a value
// with its version, offers and takes with the count of ends) changed together.
struct ReadyCore {
  std::mutex mu;
  std::condition_variable cv;
  bool value = false;
  uint64_t version = 0;
  bool closed = false;
  size_t receivers = 0;
};
struct StopCore {
  std::mutex mu;
  std::condition_variable cv;
  bool offered = false;
  bool taken = false;
  size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// The listener's end of a subscriber's unbounded queue; pushes never block and
// fail once the subscriber's end is gone.
using EventSender = channel::MailboxSender<ClipboardListenerEvent>;

// The subscriber's end: a mailbox, read with a time limit.
class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) = delete;
  EventSender sender() const { return events_.sender(); }

  enum class Status : uint8_t { Event, Timeout, Disconnected };
  struct Received {
    Status status;
    ClipboardListenerEvent event;
  };
  // The next event, or Timeout, or Disconnected once it is empty and every sender is gone.
  Received recv_for(std::chrono::milliseconds timeout);
  // As recv_for, for a subscriber that reads the clipboard on a change: the changes
  // queued behind a change go with it (one read covers them), and a stop among
  // them is the answer instead.
  Received next_change(std::chrono::milliseconds timeout);

  // One turn of a subscriber's loop over next_change: a change to read, nothing yet,
  // or the end. The listener gone or stopped is logged here; a stop with an error is
  // the subscriber's to report (its text in `error`).
  struct Turn {
    enum class Kind : uint8_t { Changed, Quiet, Ended, Failed };
    Kind kind;
    std::string error;
  };
  Turn next_turn(std::chrono::milliseconds timeout);

 private:
  channel::MailboxReceiver<ClipboardListenerEvent> events_;
};

// The readiness flag of one listener thread: false until the watch is in place.
// The last value stays readable after the sender is gone (the channel is closed).
class ReadyReceiver {
 public:
  explicit ReadyReceiver(std::shared_ptr<detail::ReadyCore> core);
  ReadyReceiver(const ReadyReceiver& o) : ReadyReceiver(o.core_) {}
  ReadyReceiver& operator=(const ReadyReceiver&) = delete;
  ~ReadyReceiver();
  bool value() const;
  bool closed() const;
  // Waits until the value changes (true) or the channel closes first (false), at
  // most until the deadline (false).
  bool wait_changed(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<detail::ReadyCore> core_;
  uint64_t seen_;
};

// The sending end of the stop channel; sending waits until the watcher takes the
// value, and returns at once when the watcher has dropped its end.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopCore> core);
  StopSender(StopSender&& o) noexcept : core_(std::move(o.core_)) {}
  StopSender& operator=(StopSender&&) = delete;
  StopSender(const StopSender&) = delete;
  ~StopSender();
  void send();

 private:
  std::shared_ptr<detail::StopCore> core_;
};

class StopReceiver {
 public:
  StopReceiver();
  ~StopReceiver();
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  StopSender sender() const { return StopSender(core_); }
  // True once a stop value arrived or every sender is gone; waits at most `timeout`.
  bool stop_requested(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::StopCore> core_;
};

// Name to sender; guarded by its own lock, taken after the listener lock (THREADS.md §4).
using SubscriberSenders = std::unordered_map<std::string, EventSender>;
using SubscriberMap = channel::Slot<SubscriberSenders>;

// What the watcher calls while it runs.
class ClipboardListenerHandler {
 public:
  ClipboardListenerHandler(std::shared_ptr<SubscriberMap> subscribers, std::shared_ptr<detail::ReadyCore> ready);
  ~ClipboardListenerHandler();
  ClipboardListenerHandler(const ClipboardListenerHandler&) = delete;
  ClipboardListenerHandler& operator=(const ClipboardListenerHandler&) = delete;

  void notify_change();
  // Ok: the watch carries on; an error: the watch ends with it (before readiness only).
  Result<void> notify_error(const Error& error);
  void report_ready();

 private:
  void close_ready();
  std::shared_ptr<SubscriberMap> subscribers_;
  std::shared_ptr<detail::ReadyCore> ready_;
};

// Runs a watch on the calling thread until stopped (ok) or failed (an error).
using ClipboardWatcher = std::function<Result<void>(ClipboardListenerHandler&, StopReceiver&)>;

// The process-wide record.
struct ClipboardListener {
  struct Thread {
    StopSender stop;
    std::thread handle;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<std::optional<std::string>> failure;  // set when the body threw
  };
  std::optional<Thread> thread;
  std::shared_ptr<SubscriberMap> subscribers = std::make_shared<SubscriberMap>();
  std::optional<ReadyReceiver> ready;

  // Waits for readiness of the listener: at once when ready, else for the next
  // change of the flag, at most until the deadline.
  static Result<void> wait_ready(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
};

// The listener lock, taken before the subscriber map's lock (THREADS.md §4); also the record.
std::mutex& clipboard_listener_lock();
ClipboardListener& clipboard_listener_record();

// The ready flag holds true, a thread is recorded and it is still running.
// The caller holds the listener lock.
bool listener_ready_locked(const ClipboardListener& listener);
// A thread is recorded and has not ended.
bool listener_running();

// Bumped on every change the listener reports.
uint64_t clipboard_change_count();

namespace clipboard_listener {

Result<void> subscribe(const std::string& name, EventSender sender);
void unsubscribe(const std::string& name);

// The desktop's watcher: Wayland data control when WAYLAND_DISPLAY is set and the
// compositor offers it, X11 XFIXES otherwise.
Result<void> run_platform_watch(ClipboardListenerHandler& handler, StopReceiver& stop);
// Replaces the watcher of threads started from now on; an empty function restores the desktop's.
void set_watcher(ClipboardWatcher watcher);

}  // namespace clipboard_listener
}  // namespace clipboard
