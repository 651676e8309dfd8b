// The state a service shares with its thread, the registry and the connections.

#include "service/service.h"

#include <exception>

#include "wyq_common/log.h"

namespace service {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::service";
}  // namespace

ServiceThread spawn_service_thread(std::function<void()> body) {
  auto failure = std::make_shared<std::optional<std::string>>();
  std::thread thread([body = std::move(body), failure] {
    try {
      body();
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = "unknown failure";
    }
  });
  return ServiceThread{std::move(thread), std::move(failure)};
}

ServiceStateBase::~ServiceStateBase() {
  // A thread still stored here was never joined; it holds its own handle of the
  // state, so it cannot be running on this object any more.
  if (thread_ && thread_->thread.joinable()) thread_->thread.detach();
}

// Both are fixed at creation and read without the lock.
std::string ServiceStateBase::name() const { return name_; }
bool ServiceStateBase::keep_apart() const { return keep_apart_; }

bool ServiceStateBase::is_active() const {
  std::shared_lock lock(mu_);
  return active_;
}

bool ServiceStateBase::has_subscribers() const {
  std::shared_lock lock(mu_);
  return has_subscribers_locked();
}

bool ServiceStateBase::is_active_with_subscribers() const {
  std::shared_lock lock(mu_);
  return active_ && has_subscribers_locked();
}

std::optional<std::string> ServiceStateBase::get_option(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = options_.find(std::string(key));
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ServiceStateBase::set_option(std::string key, std::string value) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = options_.try_emplace(std::move(key), value);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(value));
}

void ServiceStateBase::set_thread(ServiceThread thread) {
  std::optional<ServiceThread> older;
  {
    std::unique_lock lock(mu_);
    older = std::exchange(thread_, std::move(thread));
  }
  if (older && older->thread.joinable()) older->thread.detach();
}

void ServiceStateBase::join() {
  {
    std::unique_lock lock(mu_);
    active_ = false;
  }
  ended_.notify_all();
  std::optional<ServiceThread> thread;
  {
    std::unique_lock lock(mu_);
    thread = std::exchange(thread_, std::nullopt);
  }
  if (!thread || !thread->thread.joinable()) return;
  if (thread->thread.get_id() == std::this_thread::get_id()) {
    // Called from the service's own loop: it ends when it returns.
    thread->thread.detach();
    return;
  }
  thread->thread.join();
  if (*thread->failure) {
    WLOG_ERROR("Failed to join thread for service {}, {}", name(), **thread->failure);
  }
}

void ServiceStateBase::wait_until_inactive() const {
  std::shared_lock lock(mu_);
  ended_.wait(lock, [this] { return !active_; });
}

void ServiceStateBase::wait_for_subscription(std::chrono::nanoseconds d) const {
  std::shared_lock lock(mu_);
  const uint64_t seen = subscriptions_;
  ended_.wait_for(lock, d, [&] { return !active_ || subscriptions_ != seen; });
}

uint64_t ServiceStateBase::subscription_count() const {
  std::shared_lock lock(mu_);
  return subscriptions_;
}

namespace detail {
void log_snapshot_of(std::string_view name) { WLOG_INFO("Call snapshot of {} service", name); }
}  // namespace detail

void TrackedSubscriber::send(const SharedMessage& msg) {
  if (!msg || !msg->has_cursor_data()) {
    conn.send(msg);
    return;
  }
  const uint64_t id = msg->cursor_data().id;
  if (auto it = cursors.find(id); it != cursors.end()) {
    conn.send(it->second);
    return;
  }
  conn.send(msg);
  auto short_form = std::make_shared<message::Message>();
  short_form->mut_cursor_id() = id;
  cursors.emplace(id, std::move(short_form));
}

}  // namespace service
