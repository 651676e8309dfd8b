#pragma once

// A many-to-one channel between threads and tasks, unbounded unless given a
// capacity. Pushing never blocks: a full channel refuses the item, and logs the
// first refusal of each burst at Warn under its name. The owner either polls it
// with a wake-up callback (an asynchronous loop) or blocks on it (a thread), with
// or without a time limit. The receiver learns when every sender is gone, and
// senders learn when the receiver is gone.
//
// A callback runs on the sending thread, on a copy. Replacing or dropping it waits
// for copies in flight, so the old one always goes on the receiver's thread: what
// it holds (a waker with a timer of the receiver's loop) must not be destroyed on
// a sender's thread after that loop is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "channel/report.h"
#include "wyq_common/error.h"

namespace channel {

inline constexpr std::string_view kMailboxFull = "channel full";

namespace detail {
template <typename T>
struct MailboxCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_gone = false;
  size_t capacity = 0;              // 0: unbounded
  std::string name;                 // names the channel in the drop warning
  bool dropping = false;            // inside a burst of refusals; the next accepted item ends it
  uint64_t dropped = 0;             // refused items, all time
  std::function<void()> on_push;    // called outside the lock, after every push
  std::function<void()> on_closed;  // called outside the lock when the last sender goes
  size_t calling = 0;               // copies of the callbacks being run by senders
  std::condition_variable calls_done;

  // Under the lock: a copy of `f` to run outside it; `done_calling` after.
  std::function<void()> take_call(const std::function<void()>& f) {
    if (!f) return nullptr;
    ++calling;
    return f;
  }
  void done_calling(std::function<void()>& f) {
    if (!f) return;
    f = nullptr;
    std::lock_guard lock(mu);
    if (--calling == 0) calls_done.notify_all();
  }
  // Puts `f` in `slot` and hands back the old one once no copy of it runs.
  std::function<void()> replace(std::unique_lock<std::mutex>& lock, std::function<void()>& slot,
                                std::function<void()> f) {
    std::swap(slot, f);
    calls_done.wait(lock, [this] { return calling == 0; });
    return f;
  }
};
}  // namespace detail

template <typename T>
class MailboxSender {
 public:
  MailboxSender(const MailboxSender& o) : core_(o.core_) { attach(); }
  MailboxSender(MailboxSender&& o) noexcept : core_(std::move(o.core_)) {}
  MailboxSender& operator=(const MailboxSender& o) {
    if (this != &o) {
      detach();
      core_ = o.core_;
      attach();
    }
    return *this;
  }
  MailboxSender& operator=(MailboxSender&& o) noexcept {
    if (this != &o) {
      detach();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~MailboxSender() { detach(); }

  // Fails once the receiver is gone, or while a bounded channel is full; the item
  // is dropped then.
  wyq_common::Result<void> push(T item) const {
    std::function<void()> wake;
    bool refused = false, burst_starts = false;
    {
      std::lock_guard lock(core_->mu);
      if (core_->receiver_gone) return wyq_common::make_error("channel closed");
      if (core_->capacity != 0 && core_->items.size() >= core_->capacity) {
        ++core_->dropped;
        refused = true;
        burst_starts = !std::exchange(core_->dropping, true);
      } else {
        core_->dropping = false;
        core_->items.push_back(std::move(item));
        wake = core_->take_call(core_->on_push);
      }
    }
    if (refused) {
      if (burst_starts) {
        report(ReportLevel::Warn, "libtarnovel::server::mailbox", [&] {
          return fmt::format("{} queue full ({} items): dropping until it drains", core_->name, core_->capacity);
        });
      }
      return wyq_common::make_error(std::string(kMailboxFull));
    }
    core_->cv.notify_one();
    if (wake) wake();
    core_->done_calling(wake);
    return {};
  }
  bool receiver_alive() const {
    std::lock_guard lock(core_->mu);
    return !core_->receiver_gone;
  }

 private:
  template <typename>
  friend class MailboxReceiver;
  explicit MailboxSender(std::shared_ptr<detail::MailboxCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    std::function<void()> wake;
    bool last = false;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
      if (last) wake = core_->take_call(core_->on_closed);
    }
    if (last) {
      core_->cv.notify_all();
      if (wake) wake();
      core_->done_calling(wake);
    }
    core_.reset();
  }
  std::shared_ptr<detail::MailboxCore<T>> core_;
};

template <typename T>
class MailboxReceiver {
 public:
  MailboxReceiver() : core_(std::make_shared<detail::MailboxCore<T>>()) {}
  // A bounded channel: at most `capacity` items wait; `name` is for the drop warning.
  MailboxReceiver(size_t capacity, std::string name) : MailboxReceiver() {
    core_->capacity = capacity;
    core_->name = std::move(name);
  }
  MailboxReceiver(MailboxReceiver&&) noexcept = default;
  MailboxReceiver& operator=(MailboxReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~MailboxReceiver() { close(); }

  MailboxSender<T> sender() const { return MailboxSender<T>(core_); }
  std::optional<T> try_pop() {
    std::lock_guard lock(core_->mu);
    return pop_locked();
  }
  // Waits for an item; nothing once the queue is empty and every sender is gone.
  std::optional<T> pop_blocking() {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }
  // The same, but waits at most `wait` (or until `deadline`): nothing then too;
  // closed() tells a closed channel from a wait that ran out.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> wait) {
    return pop_until(std::chrono::steady_clock::now() + wait);
  }
  template <class Clock, class Duration>
  std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(core_->mu);
    core_->cv.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }
  // Empty and no sender left: nothing can arrive any more.
  bool closed() const {
    std::lock_guard lock(core_->mu);
    return core_->items.empty() && core_->senders == 0;
  }
  size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  // Items refused because the channel was full.
  uint64_t dropped() const {
    std::lock_guard lock(core_->mu);
    return core_->dropped;
  }
  // The consumer's wake-up, run on the pushing thread.
  void set_on_push(std::function<void()> wake) {
    std::unique_lock lock(core_->mu);
    auto old = core_->replace(lock, core_->on_push, std::move(wake));
    lock.unlock();
  }
  // Run on the thread that drops the last sender.
  void set_on_closed(std::function<void()> wake) {
    std::unique_lock lock(core_->mu);
    auto old = core_->replace(lock, core_->on_closed, std::move(wake));
    lock.unlock();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    std::function<void()> wake, closed;
    {
      std::unique_lock lock(core_->mu);
      core_->receiver_gone = true;
      wake = core_->replace(lock, core_->on_push, nullptr);
      closed = core_->replace(lock, core_->on_closed, nullptr);
      dropped.swap(core_->items);
    }
    core_.reset();
  }
  std::shared_ptr<detail::MailboxCore<T>> core_;
};

// A new channel: the receiver and its first sender.
template <typename T>
struct Mailbox {
  MailboxReceiver<T> rx;
  MailboxSender<T> tx = rx.sender();
};

}  // namespace channel
