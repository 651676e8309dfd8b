// The registry of terminal services and their service threads.

#include "server/connection/terminal_service.h"

#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/terminal/terminal.h"
#include "ipc/server.h"
#include "platform/thread.h"
#include "server/connection/terminal_sessions.h"
#include "server/core/session_hooks.h"
#include "wyq_common/log.h"

namespace server::terminal_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::terminal_service";
constexpr auto kLoopInterval = std::chrono::milliseconds(30);

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, TerminalServicePtr> services;
  // The latest framework state made for each id: the clean-up asks it for subscribers.
  std::unordered_map<std::string, std::weak_ptr<ConnServiceState>> states;
  bool cleanup_started = false;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Ends the service's thread when the connection lets the service go.
class TerminalServiceHandle final : public Service {
 public:
  explicit TerminalServiceHandle(std::shared_ptr<ConnServiceState> state) : inner_(std::move(state)) {}
  ~TerminalServiceHandle() override { inner_.join(); }
  std::string name() const override { return inner_.name(); }
  void subscribe(ConnSubscriber sub) override { inner_.subscribe(std::move(sub)); }
  void unsubscribe(ConnId id) override { inner_.unsubscribe(id); }
  bool is_subscribed(ConnId id) const override { return inner_.is_subscribed(id); }
  void join() override { inner_.join(); }
  std::optional<std::string> get_option(std::string_view key) const override { return inner_.get_option(key); }
  std::optional<std::string> set_option(std::string key, std::string value) override {
    return inner_.set_option(std::move(key), std::move(value));
  }
  bool is_active_with_subscribers() const override { return inner_.is_active_with_subscribers(); }

 private:
  ServiceHandle<ConnSubscriber> inner_;
};

}  // namespace

TerminalService::TerminalService() : sessions(std::make_unique<TerminalSessions>("")) {}
TerminalService::~TerminalService() = default;

wyq_common::Result<TerminalServicePtr> get_or_create_service(const std::string& service_id, bool persistent) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.services.find(service_id); it != r.services.end()) return it->second;
  if (r.services.size() >= MAX_TERMINAL_SERVICES) {
    return wyq_common::make_error(fmt::format("Maximum number of terminal services ({}) reached", MAX_TERMINAL_SERVICES));
  }
  WLOG_INFO("Creating new terminal service: {} (persistent: {})", service_id, persistent);
  auto service = std::make_shared<TerminalService>();
  service->service_id = service_id;
  service->sessions = std::make_unique<TerminalSessions>(service_id);
  service->persistent = persistent;
  r.services.emplace(service_id, service);
  return service;
}

wyq_common::Result<TerminalServicePtr> claim_service(std::string& service_id, bool persistent,
                                                     const std::string& owner) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto record = get_or_create_service(service_id, persistent);
    if (!record) return record;
    {
      std::lock_guard lock((*record)->mu);
      if ((*record)->owner.empty() || (*record)->owner == owner) {
        (*record)->owner = owner;
        return record;
      }
    }
    WLOG_WARN("Terminal service {} belongs to another owner, starting a new one", service_id);
    service_id = fmt::format("ts_{}", ipc::format_uuid(ipc::new_uuid_v4()));
  }
  return wyq_common::make_error("Failed to allocate a terminal service");
}

TerminalServicePtr find_service(std::string_view service_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.services.find(std::string(service_id));
  return it == r.services.end() ? nullptr : it->second;
}

size_t service_count() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.services.size();
}

std::optional<bool> service_is_user(std::string_view service_id) {
  auto service = find_service(service_id);
  if (!service) return std::nullopt;
  std::lock_guard lock(service->mu);
  return service->is_user;
}

std::vector<std::string> cleanup_pass() {
  std::vector<std::string> dropped;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto it = r.services.begin(); it != r.services.end();) {
    const std::string& id = it->first;
    bool persistent = false;
    {
      std::lock_guard record_lock(it->second->mu);
      persistent = it->second->persistent;
    }
    std::shared_ptr<ConnServiceState> state;
    if (auto s = r.states.find(id); s != r.states.end()) state = s->second.lock();
    const bool idle = !persistent && !(state && state->is_active_with_subscribers());
    // Two passes in a row: a login that has just made its record gets a full period
    // to subscribe before the record can go.
    if (idle && it->second->idle_last_pass) {
      WLOG_INFO("Cleaning up idle non-persistent service: {}", id);
      dropped.push_back(id);
      r.states.erase(id);
      it = r.services.erase(it);
      continue;
    }
    it->second->idle_last_pass = idle;
    ++it;
  }
  // States of ids without a record are only bookkeeping.
  std::erase_if(r.states, [&](const auto& kv) { return !r.services.contains(kv.first) && kv.second.expired(); });
  return dropped;
}

void ensure_cleanup_thread() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (r.cleanup_started) return;
    r.cleanup_started = true;
  }
  platform::spawn_detached_thread([] {
    for (;;) {
      std::this_thread::sleep_for(kCleanupInterval);
      cleanup_pass();
    }
  });
}

bool cleanup_thread_started() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.cleanup_started;
}

std::unique_ptr<Service> new_terminal_service(const std::string& service_id) {
  auto state = std::make_shared<ConnServiceState>(service_id, false);
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.states[service_id] = state;
  }
  state->set_thread(spawn_service_thread([state, service_id] {
    while (state->is_active()) {
      std::vector<message::TerminalResponse> out;
      if (auto record = find_service(service_id)) {
        std::lock_guard lock(record->mu);
        // With nobody to send to, the readers drop and the history keeps the tail.
        record->sessions->set_attached(state->has_subscribers());
        out = record->sessions->pump();
      }
      for (auto& r : out) {
        message::Message msg;
        msg.mut_terminal_response() = std::move(r);
        state->send(std::move(msg));
      }
      std::this_thread::sleep_for(kLoopInterval);
    }
    WLOG_INFO("Service {} exit", state->name());
  }));
  return std::make_unique<TerminalServiceHandle>(std::move(state));
}

wyq_common::Result<std::optional<message::TerminalResponse>> run_action(const std::string& service_id,
                                                                        const message::TerminalAction& action) {
  auto record = find_service(service_id);
  if (!record) {
    message::TerminalResponse r;
    r.mut_error() = base::terminal::service_not_found(service_id);
    return std::optional(std::move(r));
  }
  std::lock_guard lock(record->mu);
  return record->sessions->handle(action);
}

void install_terminal_runner() {
  set_terminal_action_runner([](const std::string& service_id, bool, message::TerminalAction action) {
    return run_action(service_id, action);
  });
}

void clear_for_test() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.services.clear();
  r.states.clear();
}

}  // namespace server::terminal_service
