// The process-wide clipboard listener: subscribers, its thread, readiness.

#include "clipboard/clipboard_listener.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "wyq_common/log.h"

namespace clipboard {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard::clipboard_listener";

std::atomic<uint64_t>& change_counter() {
  static std::atomic<uint64_t> n{0};
  return n;
}

std::mutex& watcher_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
ClipboardWatcher& watcher_slot() {
  static auto* w = new ClipboardWatcher;
  return *w;
}

// Every subscriber gets the event; one whose end is gone does not hold up the others.
void broadcast(SubscriberMap& subscribers, const ClipboardListenerEvent& event) {
  subscribers.with([&](SubscriberSenders& senders) {
    for (auto& [name, sender] : senders) (void)sender.push(event);
  });
}

ClipboardWatcher current_watcher() {
  std::lock_guard lock(watcher_mutex());
  if (watcher_slot()) return watcher_slot();
  return clipboard_listener::run_platform_watch;
}

}  // namespace

// ---- event queue ----

EventReceiver::Received EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (auto event = events_.pop_for(timeout)) return {Status::Event, std::move(*event)};
  return {events_.closed() ? Status::Disconnected : Status::Timeout, {}};
}

EventReceiver::Received EventReceiver::next_change(std::chrono::milliseconds timeout) {
  auto got = recv_for(timeout);
  if (got.status != Status::Event || got.event.kind != ClipboardListenerEvent::Kind::Changed) return got;
  for (;;) {
    auto more = recv_for(std::chrono::milliseconds(0));
    if (more.status != Status::Event) return got;
    if (more.event.kind != ClipboardListenerEvent::Kind::Changed) return more;
  }
}

EventReceiver::Turn EventReceiver::next_turn(std::chrono::milliseconds timeout) {
  auto got = next_change(timeout);
  if (got.status == Status::Timeout) return {Turn::Kind::Quiet, {}};
  if (got.status == Status::Disconnected) {
    WLOG_ERROR("Clipboard listener disconnected");
    return {Turn::Kind::Ended, {}};
  }
  if (got.event.kind == ClipboardListenerEvent::Kind::Stop) {
    WLOG_DEBUG("Clipboard listener stopped");
    return {Turn::Kind::Ended, {}};
  }
  if (got.event.kind == ClipboardListenerEvent::Kind::StopWithError)
    return {Turn::Kind::Failed, std::move(got.event.error)};
  return {Turn::Kind::Changed, {}};
}

// ---- readiness ----

ReadyReceiver::ReadyReceiver(std::shared_ptr<detail::ReadyCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mu);
  ++core_->receivers;
  seen_ = core_->version;
}
ReadyReceiver::~ReadyReceiver() {
  std::lock_guard lock(core_->mu);
  --core_->receivers;
}
bool ReadyReceiver::value() const {
  std::lock_guard lock(core_->mu);
  return core_->value;
}
bool ReadyReceiver::closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}
bool ReadyReceiver::wait_changed(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(core_->mu);
  const bool woke =
      core_->cv.wait_until(lock, deadline, [&] { return core_->version != seen_ || core_->closed; });
  return woke && core_->version != seen_;
}

// ---- stop channel ----

StopSender::StopSender(std::shared_ptr<detail::StopCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mu);
  ++core_->senders;
}
StopSender::~StopSender() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mu);
    --core_->senders;
  }
  core_->cv.notify_all();
}
void StopSender::send() {
  if (!core_) return;
  std::unique_lock lock(core_->mu);
  if (core_->receiver_gone) return;
  core_->offered = true;
  core_->taken = false;
  core_->cv.notify_all();
  core_->cv.wait(lock, [&] { return core_->taken || core_->receiver_gone; });
}

StopReceiver::StopReceiver() : core_(std::make_shared<detail::StopCore>()) {}
StopReceiver::~StopReceiver() {
  {
    std::lock_guard lock(core_->mu);
    core_->receiver_gone = true;
  }
  core_->cv.notify_all();
}
bool StopReceiver::stop_requested(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mu);
  core_->cv.wait_for(lock, timeout, [&] { return core_->offered || core_->senders == 0; });
  if (core_->offered) {
    core_->offered = false;
    core_->taken = true;
    core_->cv.notify_all();
    return true;
  }
  return core_->senders == 0;
}

// ---- handler ----

ClipboardListenerHandler::ClipboardListenerHandler(std::shared_ptr<SubscriberMap> subscribers,
                                                   std::shared_ptr<detail::ReadyCore> ready)
    : subscribers_(std::move(subscribers)), ready_(std::move(ready)) {}

ClipboardListenerHandler::~ClipboardListenerHandler() { close_ready(); }

void ClipboardListenerHandler::close_ready() {
  if (!ready_) return;
  {
    std::lock_guard lock(ready_->mu);
    ready_->closed = true;
  }
  ready_->cv.notify_all();
  ready_.reset();
}

void ClipboardListenerHandler::notify_change() {
  change_counter().fetch_add(1, std::memory_order_relaxed);
  broadcast(*subscribers_, {ClipboardListenerEvent::Kind::Changed, {}});
}

Result<void> ClipboardListenerHandler::notify_error(const Error& error) {
  broadcast(*subscribers_, {ClipboardListenerEvent::Kind::StopWithError, "Clipboard listener error: " + error.message});
  if (ready_) return std::unexpected(error);
  return {};
}

void ClipboardListenerHandler::report_ready() {
  if (!ready_) return;
  // Let go before anyone can see the flag: an error from then on comes after readiness.
  const auto core = std::exchange(ready_, nullptr);
  bool delivered = false;
  {
    std::lock_guard lock(core->mu);
    if (core->receivers > 0) {
      core->value = true;
      ++core->version;
      delivered = true;
    }
    core->closed = true;
  }
  core->cv.notify_all();
  if (!delivered) WLOG_DEBUG("Failed to report clipboard listener readiness: {}", "channel closed");
}

// ---- the record ----

std::mutex& clipboard_listener_lock() {
  static auto* m = new std::mutex;
  return *m;
}
ClipboardListener& clipboard_listener_record() {
  // Never destroyed: a listener thread may outlive static destruction.
  static auto* r = new ClipboardListener;
  return *r;
}

bool listener_ready_locked(const ClipboardListener& listener) {
  return listener.ready && listener.ready->value() && listener.thread && !listener.thread->ended->load();
}

bool listener_running() {
  std::lock_guard lock(clipboard_listener_lock());
  const auto& r = clipboard_listener_record();
  return r.thread && !r.thread->ended->load();
}

uint64_t clipboard_change_count() { return change_counter().load(std::memory_order_relaxed); }

Result<void> ClipboardListener::wait_ready(std::chrono::milliseconds timeout) {
  std::optional<ReadyReceiver> ready;
  {
    std::lock_guard lock(clipboard_listener_lock());
    auto& r = clipboard_listener_record();
    if (r.ready) ready.emplace(*r.ready);
  }
  if (!ready) return wyq_common::make_error("Clipboard listener has not started");
  if (ready->value()) return {};
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max()
                                                                : now + timeout;
  if (ready->wait_changed(deadline)) return {};
  if (ready->closed()) return wyq_common::make_error("Clipboard listener ended before it was ready");
  return wyq_common::make_error("Timed out waiting for the clipboard listener");
}

namespace clipboard_listener {
namespace {

// Not a channel::Signal: the stop sender and the end are handed over together.
struct StartReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StopSender> stop;
  bool ended = false;
};

void run(std::shared_ptr<StartReport> report, std::shared_ptr<SubscriberMap> subscribers,
         std::shared_ptr<detail::ReadyCore> ready, ClipboardWatcher watcher) {
  StopReceiver stop;
  {
    std::lock_guard lock(report->mu);
    report->stop.emplace(stop.sender());
  }
  report->cv.notify_all();
  WLOG_DEBUG("Clipboard listener started");
  {
    ClipboardListenerHandler handler(std::move(subscribers), std::move(ready));
    auto r = watcher(handler, stop);
    if (!r) {
      WLOG_ERROR("Failed to run clipboard listener: {}", r.error().message);
    } else {
      WLOG_DEBUG("Clipboard listener stopped");
    }
  }
}

}  // namespace

void set_watcher(ClipboardWatcher watcher) {
  std::lock_guard lock(watcher_mutex());
  watcher_slot() = std::move(watcher);
}

Result<void> subscribe(const std::string& name, EventSender sender) {
  WLOG_INFO("Subscribe clipboard listener: {}", name);
  std::lock_guard lock(clipboard_listener_lock());
  auto& rec = clipboard_listener_record();
  {
    std::optional<EventSender> replaced;
    rec.subscribers->with([&](SubscriberSenders& senders) {
      auto it = senders.find(name);
      if (it != senders.end()) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(sender);
      } else {
        senders.emplace(name, std::move(sender));
      }
    });
  }
  if (rec.thread && rec.thread->ended->load()) {
    WLOG_WARN("Cleaning up stale clipboard listener handle");
    auto old = std::move(*rec.thread);
    rec.thread.reset();
    if (old.handle.joinable()) old.handle.join();
    if (*old.failure) WLOG_ERROR("Clipboard listener thread panicked during stale cleanup: {}", **old.failure);
  }
  if (rec.thread) {
    WLOG_INFO("Clipboard listener subscribed: {}", name);
    return {};
  }
  WLOG_INFO("Start clipboard listener thread");
  auto ready = std::make_shared<detail::ReadyCore>();
  // Held here so that the flag keeps a receiver while the thread starts.
  ReadyReceiver ready_rx(ready);
  auto report = std::make_shared<StartReport>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto failure = std::make_shared<std::optional<std::string>>();
  std::thread handle([report, subscribers = rec.subscribers, ready, ended, failure,
                      watcher = current_watcher()]() mutable {
    try {
      run(report, std::move(subscribers), std::move(ready), std::move(watcher));
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = "unknown failure";
    }
    {
      std::lock_guard lock(report->mu);
      report->ended = true;
    }
    report->cv.notify_all();
    ended->store(true);
  });
  std::optional<StopSender> stop;
  {
    std::unique_lock wait(report->mu);
    report->cv.wait(wait, [&] { return report->stop.has_value() || report->ended; });
    if (report->stop) stop.emplace(std::move(*report->stop));
    report->stop.reset();
  }
  if (!stop) {
    handle.join();
    return wyq_common::make_error(
        fmt::format("Failed to create clipboard listener: {}", "receiving on a closed channel"));
  }
  rec.thread.emplace(ClipboardListener::Thread{std::move(*stop), std::move(handle), ended, failure});
  rec.ready.reset();
  rec.ready.emplace(ready_rx);
  WLOG_INFO("Clipboard listener thread started");
  WLOG_INFO("Clipboard listener subscribed: {}", name);
  return {};
}

void unsubscribe(const std::string& name) {
  WLOG_INFO("Unsubscribe clipboard listener: {}", name);
  std::lock_guard lock(clipboard_listener_lock());
  auto& rec = clipboard_listener_record();
  bool empty = false;
  {
    std::optional<EventSender> removed;
    empty = rec.subscribers->with([&](SubscriberSenders& senders) {
      if (auto it = senders.find(name); it != senders.end()) {
        removed.emplace(std::move(it->second));
        senders.erase(it);
        (void)removed->push({ClipboardListenerEvent::Kind::Stop, {}});
      }
      return senders.empty();
    });
  }
  if (empty && rec.thread) {
    auto t = std::move(*rec.thread);
    rec.thread.reset();
    WLOG_INFO("Stop clipboard listener thread");
    t.stop.send();
    { StopSender dropped = std::move(t.stop); }
    if (t.handle.joinable()) t.handle.join();
    WLOG_INFO("Clipboard listener thread stopped");
  }
  WLOG_INFO("Clipboard listener unsubscribed: {}", name);
}

}  // namespace clipboard_listener
}  // namespace clipboard
