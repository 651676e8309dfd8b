#pragma once

// Services publish what a peer may receive (screen, audio, cursor, clipboard,
// display changes, the focused display). A service is a named publisher with a
// thread of its own; connections subscribe to it, and its loop hands every
// message it makes to the queues of the subscribed connections.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/queues.h"
#include "wyq_common/error.h"

namespace service {

// The error of a video run that ends for a switch (a viewer joining, a display,
// codec or privacy change) rather than a failure: its driver starts the next run
// at once.
inline constexpr std::string_view kSwitchRun = "SWITCH";
inline std::unexpected<wyq_common::Error> switch_error() { return wyq_common::make_error(std::string(kSwitchRun)); }

// A subscriber of "mouse_cursor": each cursor shape goes to it in full only once;
// afterwards the short message that names the cursor is enough.
struct TrackedSubscriber {
  ConnSubscriber conn;
  // The cursor ids this connection already has, each with its short message.
  std::unordered_map<uint64_t, SharedMessage> cursors;

  // A cursor shape goes out in full the first time, as its id afterwards; any
  // other message unchanged.
  void send(const SharedMessage& msg);
};

inline const ConnSubscriber& conn_of(const ConnSubscriber& s) { return s; }
inline const ConnSubscriber& conn_of(const TrackedSubscriber& s) { return s.conn; }

// The thread of a service. Its body's failure (an exception that escaped it) is
// kept so that join can report it; no exception leaves the thread.
struct ServiceThread {
  std::thread thread;
  std::shared_ptr<std::optional<std::string>> failure;
};
ServiceThread spawn_service_thread(std::function<void()> body);

// What every service state has besides its subscriber maps; one lock guards all.
class ServiceStateBase {
 public:
  ServiceStateBase(std::string name, bool keep_apart) : name_(std::move(name)), keep_apart_(keep_apart) {}
  virtual ~ServiceStateBase();
  ServiceStateBase(const ServiceStateBase&) = delete;
  ServiceStateBase& operator=(const ServiceStateBase&) = delete;

  std::string name() const;
  bool is_active() const;
  bool keep_apart() const;
  // A subscriber in either map.
  bool has_subscribers() const;
  bool is_active_with_subscribers() const;
  std::optional<std::string> get_option(std::string_view key) const;
  // The value it replaced.
  std::optional<std::string> set_option(std::string key, std::string value);

  // Stores the service's thread; an older one is detached (left running).
  void set_thread(ServiceThread thread);
  // Ends the service: clears `active` and waits for its thread (without holding
  // the lock). Never fails; a failed thread body is logged.
  void join();
  // Blocks until `active` is cleared: the body of a service whose content is not
  // there, which must not wake up for nothing.
  void wait_until_inactive() const;
  // Blocks up to `d`, and less when a connection subscribes or the service ends:
  // an idle service takes a newcomer at once instead of at its next pass.
  void wait_for_subscription(std::chrono::nanoseconds d) const;
  // Counts the subscriptions so far: a driver compares it across a run.
  uint64_t subscription_count() const;

 protected:
  virtual bool has_subscribers_locked() const = 0;
  // Under the write lock; wakes the waiters after the caller unlocks.
  void note_subscription_locked() { ++subscriptions_; }
  void wake_waiters() const { ended_.notify_all(); }
  mutable std::shared_mutex mu_;

 private:
  // Woken when the service ends and when a connection subscribes. Not a
  // channel::Signal: it waits on the service's own shared lock and its state.
  mutable std::condition_variable_any ended_;
  uint64_t subscriptions_ = 0;
  const std::string name_;
  std::unordered_map<std::string, std::string> options_;
  bool active_ = true;
  const bool keep_apart_;
  std::optional<ServiceThread> thread_;
};

template <typename Sub>
class ServiceState final : public ServiceStateBase {
 public:
  using Map = std::unordered_map<ConnId, Sub>;
  using ServiceStateBase::ServiceStateBase;

  // A connection already served keeps its subscriber and the newcomer is dropped;
  // with keep_apart the newcomer waits for the next snapshot.
  void subscribe(ConnSubscriber sub) {
    std::optional<Sub> replaced;
    std::unique_lock lock(mu_);
    if (subscribers_.contains(sub.id)) return;
    Map& target = keep_apart() ? new_subscribers_ : subscribers_;
    const ConnId id = sub.id;
    if (auto it = target.find(id); it != target.end()) {
      replaced.emplace(std::move(it->second));
      it->second = make(std::move(sub));
    } else {
      target.emplace(id, make(std::move(sub)));
    }
    note_subscription_locked();
    lock.unlock();
    wake_waiters();
  }

  // Removes the connection from both maps: one whose permission was switched off
  // while it waited for a snapshot must not be promoted afterwards.
  void unsubscribe(ConnId id) {
    std::optional<Sub> served, waiting;
    std::unique_lock lock(mu_);
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      served.emplace(std::move(it->second));
      subscribers_.erase(it);
    }
    if (auto it = new_subscribers_.find(id); it != new_subscribers_.end()) {
      waiting.emplace(std::move(it->second));
      new_subscribers_.erase(it);
    }
    lock.unlock();
  }

  bool is_subscribed(ConnId id) const {
    std::shared_lock lock(mu_);
    return subscribers_.contains(id) || new_subscribers_.contains(id);
  }

  // The ids `send` would hand a message to now.
  std::unordered_set<ConnId> served_ids() const {
    std::shared_lock lock(mu_);
    std::unordered_set<ConnId> ids;
    for (const auto& [id, sub] : subscribers_) ids.insert(id);
    return ids;
  }

  // Hands the message to every served subscriber; the ids it went to.
  std::unordered_set<ConnId> send(message::Message msg) {
    SharedMessage shared = std::make_shared<const message::Message>(std::move(msg));
    std::unordered_set<ConnId> ids;
    std::unique_lock lock(mu_);
    for (auto& [id, sub] : subscribers_) {
      conn_of(sub).send(shared);
      ids.insert(id);
    }
    return ids;
  }

  void send_shared(const SharedMessage& msg) {
    std::unique_lock lock(mu_);
    for (auto& [id, sub] : subscribers_) conn_of(sub).send(msg);
  }

  void send_except(message::Message msg, ConnId except) {
    SharedMessage shared = std::make_shared<const message::Message>(std::move(msg));
    std::unique_lock lock(mu_);
    for (auto& [id, sub] : subscribers_) {
      if (id != except) conn_of(sub).send(shared);
    }
  }

  void send_to_new_subscribers(const SharedMessage& msg) {
    std::unique_lock lock(mu_);
    for (auto& [id, sub] : new_subscribers_) conn_of(sub).send(msg);
  }

  // The waiting subscribers join the served ones (a same-id entry is replaced).
  void promote_new_subscribers() {
    std::vector<Sub> replaced;
    std::unique_lock lock(mu_);
    for (auto& [id, sub] : new_subscribers_) {
      auto [it, inserted] = subscribers_.try_emplace(id, std::move(sub));
      if (!inserted) {
        replaced.push_back(std::move(it->second));
        it->second = std::move(sub);
      }
    }
    new_subscribers_.clear();
    lock.unlock();
  }

  // Brings the waiting subscribers in: runs `step` (which may send them the
  // current state) and promotes them whatever it returned.
  wyq_common::Result<void> snapshot(const std::function<wyq_common::Result<void>(ServiceState&)>& step) {
    if (!has_new_subscribers()) return {};
    log_snapshot();
    auto r = step(*this);
    promote_new_subscribers();
    return r;
  }

  // The video services' snapshot: with viewers already served the loop must start
  // over ("SWITCH") so that old and new ones get one fresh capture and encoder.
  wyq_common::Result<void> snapshot_new_subscribers() {
    return snapshot([](ServiceState& s) -> wyq_common::Result<void> {
      std::shared_lock lock(s.mu_);
      if (!s.subscribers_.empty()) return switch_error();
      return {};
    });
  }

  bool has_new_subscribers() const {
    std::shared_lock lock(mu_);
    return !new_subscribers_.empty();
  }

  // Gives `f` the served subscribers under the write lock (the cursor service
  // keeps its per-subscriber table there). `f` must not block.
  template <typename F>
  decltype(auto) with_subscribers(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(subscribers_);
  }
  // The same for the subscribers that wait for the next snapshot.
  template <typename F>
  decltype(auto) with_new_subscribers(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(new_subscribers_);
  }

 protected:
  bool has_subscribers_locked() const override { return !subscribers_.empty() || !new_subscribers_.empty(); }

 private:
  static Sub make(ConnSubscriber sub) {
    if constexpr (std::is_same_v<Sub, ConnSubscriber>) {
      return sub;
    } else {
      return Sub{std::move(sub), {}};
    }
  }
  void log_snapshot() const;

  Map subscribers_;
  Map new_subscribers_;
};

using ConnServiceState = ServiceState<ConnSubscriber>;
using TrackedServiceState = ServiceState<TrackedSubscriber>;

// The operations through which the registry and the connections drive a service.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual void subscribe(ConnSubscriber sub) = 0;
  virtual void unsubscribe(ConnId id) = 0;
  virtual bool is_subscribed(ConnId id) const = 0;
  virtual void join() = 0;
  virtual std::optional<std::string> get_option(std::string_view key) const = 0;
  virtual std::optional<std::string> set_option(std::string key, std::string value) = 0;
  virtual bool is_active_with_subscribers() const = 0;
};

// The video services ("monitor…", "camera…"): the registry keeps a connection on
// one of them at a time.
inline bool is_video_service_name(std::string_view name) {
  return name.starts_with("monitor") || name.starts_with("camera");
}

template <typename Sub>
class ServiceHandle final : public Service {
 public:
  explicit ServiceHandle(std::shared_ptr<ServiceState<Sub>> state) : state_(std::move(state)) {}
  std::string name() const override { return state_->name(); }
  void subscribe(ConnSubscriber sub) override { state_->subscribe(std::move(sub)); }
  void unsubscribe(ConnId id) override { state_->unsubscribe(id); }
  bool is_subscribed(ConnId id) const override { return state_->is_subscribed(id); }
  void join() override { state_->join(); }
  std::optional<std::string> get_option(std::string_view key) const override { return state_->get_option(key); }
  std::optional<std::string> set_option(std::string key, std::string value) override {
    return state_->set_option(std::move(key), std::move(value));
  }
  bool is_active_with_subscribers() const override { return state_->is_active_with_subscribers(); }
  const std::shared_ptr<ServiceState<Sub>>& state() const { return state_; }

 private:
  std::shared_ptr<ServiceState<Sub>> state_;
};

namespace detail {
void log_snapshot_of(std::string_view name);
}  // namespace detail

template <typename Sub>
void ServiceState<Sub>::log_snapshot() const {
  detail::log_snapshot_of(name());
}

}  // namespace service
