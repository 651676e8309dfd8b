// The attach of a terminal connection, its service loop and the clean-up thread.

#include "server/terminal/terminal_service.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/terminal/terminal.h"
#include "channel/slot.h"
#include "common/identity/build_settings.h"
#include "ipc/server.h"
#include "platform/thread.h"
#include "server/core/registries.h"
#include "wyq_common/log.h"

namespace server::terminal_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::terminal_service";

channel::Slot<bool>& cleanup_task_handle() {
  static auto* h = new channel::Slot<bool>{false};
  return *h;
}

// Under the registry lock.
void start_cleanup_task_locked() {
  if (cleanup_task_handle().exchange(true)) return;
  platform::spawn_detached_thread([] { cleanup_task(); });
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

enum class Attach { Done, Full, PeerFull, OtherOwner };

// The peer's id of an owner ("{peer id}\n{terminal user}").
std::string_view owner_peer(std::string_view owner) { return owner.substr(0, owner.find('\n')); }

// Under the registry lock.
size_t services_of_peer_locked(ServiceMap& services, std::string_view owner) {
  size_t n = 0;
  for (const auto& [id, service] : services) {
    std::lock_guard lock(service->mu);
    n += !service->owner.empty() && owner_peer(service->owner) == owner_peer(owner);
  }
  return n;
}

// Under the registry lock.
size_t services_of_address_locked(ServiceMap& services, std::string_view address) {
  size_t n = 0;
  for (const auto& [id, service] : services) {
    std::lock_guard lock(service->mu);
    n += service->address == address;
  }
  return n;
}

// Under the registry lock: whether the login may make one more service.
Attach admit_new_locked(ServiceMap& services, const std::string& owner, const std::string& address) {
  if (services.size() >= MAX_TERMINAL_SERVICES) return Attach::Full;
  if (!owner.empty() && services_of_peer_locked(services, owner) >= MAX_TERMINAL_SERVICES_PER_PEER) {
    return Attach::PeerFull;
  }
  if (address.empty()) return Attach::Done;
  const size_t held = services_of_address_locked(services, address);
  if (held >= MAX_TERMINAL_SERVICES_PER_PEER) return Attach::PeerFull;
  if (held > 0 && services.size() >= MAX_TERMINAL_SERVICES - TERMINAL_SERVICES_KEPT_FOR_NEWCOMERS) return Attach::Full;
  return Attach::Done;
}

// Under the registry lock.
Attach attach_locked(ServiceMap& services, const std::string& service_id, bool persistent, const std::string& owner,
                     const std::optional<platform::UserEntry>& run_as, const std::string& address,
                     TerminalServicePtr& out) {
  auto it = services.find(service_id);
  if (it == services.end()) {
    if (const auto admitted = admit_new_locked(services, owner, address); admitted != Attach::Done) return admitted;
    WLOG_INFO("Creating new terminal service: {} (persistent: {})", service_id, persistent);
    auto service = std::make_shared<TerminalService>();
    service->service_id = service_id;
    service->is_persistent = persistent;
    service->owner = owner;
    service->address = address;
    service->run_as = run_as;
    it = services.emplace(service_id, std::move(service)).first;
  } else if (!owner.empty()) {
    std::lock_guard lock(it->second->mu);
    if (!it->second->owner.empty() && it->second->owner != owner) return Attach::OtherOwner;
    // Shells that run as another account are never another login's.
    const auto& had = it->second->run_as;
    if (had.has_value() != run_as.has_value() || (had && had->uid != run_as->uid)) return Attach::OtherOwner;
  }
  start_cleanup_task_locked();
  TerminalService& service = *it->second;
  std::lock_guard lock(service.mu);
  service.is_persistent = persistent;
  service.needs_session_sync = true;
  if (service.owner.empty()) service.owner = owner;
  for (auto& [id, s] : service.sessions) {
    std::lock_guard session_lock(s->mu);
    s->pending_replay = ReplayIdle{};
  }
  out = it->second;
  return Attach::Done;
}

auto registry_full() {
  return wyq_common::make_error(fmt::format("Maximum number of terminal services ({}) reached", MAX_TERMINAL_SERVICES));
}

auto peer_full() {
  return wyq_common::make_error(
      fmt::format("Maximum number of terminal services of one peer ({}) reached", MAX_TERMINAL_SERVICES_PER_PEER));
}

// The step of a redraw in this pass, or none; gives up when the attempts are used.
bool decide_redraw(TerminalSession& s, int32_t terminal_id) {
  if (s.redraw_phase == RedrawPhase::None) return false;
  if (s.redraw_attempts > 0) {
    --s.redraw_attempts;
    return true;
  }
  if (s.redraw_phase == RedrawPhase::TempResize) {
    WLOG_WARN("Terminal {} SIGWINCH phase 1 (temp resize) failed after {} attempts, giving up", terminal_id,
              kRedrawAttempts);
  } else {
    WLOG_WARN("Terminal {} SIGWINCH phase 2 (restore) failed after {} attempts, giving up", terminal_id,
              kRedrawAttempts);
  }
  s.redraw_phase = RedrawPhase::None;
  return false;
}

// Two resizes one pass apart make the programs in the terminal redraw, though the
// final size is the stored one.
void redraw_step(TerminalSession& s, int32_t terminal_id) {
  if (s.rows == 0 || s.cols == 0 || s.pty < 0) return;
  const bool temp = s.redraw_phase == RedrawPhase::TempResize;
  const uint16_t rows = !temp ? s.rows : s.rows <= 2 ? static_cast<uint16_t>(s.rows + 1) : s.rows - 1;
  auto done = resize_pty(s.pty, rows, s.cols);
  if (!done) {
    WLOG_WARN("Terminal {} SIGWINCH {} failed: {}", terminal_id, temp ? "temp resize" : "restore",
              done.error().message);
    return;
  }
  if (temp) {
    s.redraw_phase = RedrawPhase::Restore;
    s.redraw_attempts = kRedrawAttempts;
  } else {
    s.redraw_phase = RedrawPhase::None;
  }
}

// The shell has ended: its reader is done and its status is there. A reader that
// ends on its own while the shell runs counts after a second, with exit code 0.
bool has_ended(TerminalSession& s, int32_t terminal_id) {
  constexpr auto kStatusGrace = std::chrono::seconds(1);
  auto exited = [&]() -> bool {
    if (!s.child) return false;
    auto st = s.child->try_wait();
    if (!st) {
      WLOG_WARN("Terminal {} child wait error: {}", terminal_id, st.error().message);
      return false;
    }
    return st->has_value();
  };
  if (!s.output_rx) return exited();
  if (!s.reader_finished()) return false;
  if (!s.child || exited()) return true;
  const auto now = Clock::now();
  if (!s.reader_done_at) s.reader_done_at = now;
  return now - *s.reader_done_at >= kStatusGrace;
}

}  // namespace

wyq_common::Result<TerminalServicePtr> attach_service(const std::string& service_id, bool persistent) {
  TerminalServicePtr out;
  const Attach attached = terminal_services().with(
      [&](ServiceMap& services) { return attach_locked(services, service_id, persistent, {}, std::nullopt, {}, out); });
  if (attached != Attach::Done) return registry_full();
  return out;
}

wyq_common::Result<TerminalServicePtr> attach_service(std::string& service_id, bool persistent,
                                                      const std::string& owner,
                                                      const std::optional<platform::UserEntry>& run_as,
                                                      const std::string& address) {
  return terminal_services().with([&](ServiceMap& services) -> wyq_common::Result<TerminalServicePtr> {
    for (int attempt = 0; attempt < 4; ++attempt) {
      TerminalServicePtr out;
      switch (attach_locked(services, service_id, persistent, owner, run_as, address, out)) {
        case Attach::Done: return out;
        case Attach::Full: return registry_full();
        case Attach::PeerFull: return peer_full();
        case Attach::OtherOwner:
          WLOG_WARN("Terminal service {} belongs to another owner, starting a new one", service_id);
          service_id = fmt::format("ts_{}", ipc::format_uuid(ipc::new_uuid_v4()));
          break;
      }
    }
    return wyq_common::make_error("Failed to allocate a terminal service");
  });
}

void remove_service(const std::string& service_id) {
  terminal_services().with([&](ServiceMap& services) {
    auto it = services.find(service_id);
    if (it == services.end()) return;
    TerminalServicePtr service = std::move(it->second);
    services.erase(it);
    WLOG_INFO("Removed service: {}", service_id);
    std::vector<SessionPtr> sessions;
    {
      std::lock_guard service_lock(service->mu);
      for (auto& [id, s] : service->sessions) sessions.push_back(s);
    }
    for (auto& s : sessions) {
      std::lock_guard session_lock(s->mu);
      s->teardown();
    }
  });
}

message::TerminalResponse make_data_response(int32_t terminal_id, std::span<const uint8_t> bytes) {
  message::TerminalResponse r;
  r.mut_data() = base::terminal::output_data(terminal_id, bytes);
  return r;
}

std::vector<message::TerminalResponse> run_pass(const std::string& service_id) {
  std::vector<message::TerminalResponse> out;
  auto service = get_service(service_id);
  if (!service) return out;
  std::vector<std::pair<int32_t, SessionPtr>> list;
  {
    std::lock_guard lock(service->mu);
    list.assign(service->sessions.begin(), service->sessions.end());
  }
  std::vector<int32_t> ended;
  for (auto& [id, s] : list) {
    std::unique_lock lock(s->mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    s->attached->store(true);
    if (!s->exit_noticed && has_ended(*s, id)) {
      s->exit_noticed = true;
      ended.push_back(id);
    }
    std::vector<Bytes> chunks;
    while (s->output_rx) {
      auto chunk = s->output_rx->try_recv();
      if (!chunk) break;
      chunks.push_back(std::move(*chunk));
    }
    s->output_buffer.append_all(chunks);
    if (std::holds_alternative<ReplayIdle>(s->pending_replay)) continue;
    PendingReplay replay = std::exchange(s->pending_replay, ReplayNone{});
    const bool step = decide_redraw(*s, id);
    if (auto* bytes = std::get_if<Bytes>(&replay); bytes && !bytes->empty()) {
      out.push_back(make_data_response(id, *bytes));
    }
    if (!chunks.empty()) s->last_activity = Clock::now();
    if (step) redraw_step(*s, id);
    for (const auto& c : chunks) out.push_back(make_data_response(id, c));
  }
  for (int32_t id : ended) {
    SessionPtr s;
    {
      std::lock_guard lock(service->mu);
      if (auto it = service->sessions.find(id); it != service->sessions.end()) {
        s = std::move(it->second);
        service->sessions.erase(it);
      }
    }
    int32_t exit_code = 0;
    if (s) {
      std::lock_guard lock(s->mu);
      if (auto child = std::exchange(s->child, std::nullopt)) {
        auto st = child->try_wait();
        if (st && *st) exit_code = **st;
        release_child(*child);
      }
    }
    message::TerminalResponse r;
    r.mut_closed().terminal_id = id;
    r.mut_closed().exit_code = exit_code;
    out.push_back(std::move(r));
  }
  return out;
}

void run(const std::shared_ptr<ConnServiceState>& state, const std::string& service_id) {
  for (;;) {
    {
      constexpr std::string_view kLogTarget = "libtarnovel::server::service";
      if (!state->is_active()) {
        WLOG_INFO("Service {} exit", service_id);
        return;
      }
      if (!state->has_subscribers()) {
        std::this_thread::sleep_for(kPassInterval);
        continue;
      }
      WLOG_DEBUG("Enter {} service inner loop", service_id);
    }
    while (state->is_active_with_subscribers()) {
      auto out = run_pass(service_id);
      std::shared_ptr<OutputSignal> signal;
      if (auto service = get_service(service_id)) {
        // A served viewer keeps its service: output alone does not, requests do.
        std::lock_guard lock(service->mu);
        service->last_activity = Clock::now();
        signal = service->output_signal;
      }
      for (auto& r : out) {
        message::Message msg;
        msg.mut_terminal_response() = std::move(r);
        state->send(std::move(msg));
      }
      // New output ends the pause early, so a keystroke's echo does not wait a tick.
      if (signal) {
        signal->wait_for(kPassInterval);
      } else {
        std::this_thread::sleep_for(kPassInterval);
      }
    }
    if (auto service = get_service(service_id)) {
      bool persistent = false;
      std::vector<SessionPtr> sessions;
      {
        std::lock_guard lock(service->mu);
        persistent = service->is_persistent;
        for (auto& [id, s] : service->sessions) sessions.push_back(s);
      }
      // Nobody drains now: the readers drop rather than hold the shells.
      for (auto& s : sessions) {
        s->attached->store(false);
        if (auto rx = s->output_rx) rx->notify();
      }
      if (!persistent) remove_service(service_id);
    }
    {
      constexpr std::string_view kLogTarget = "libtarnovel::server::service";
      WLOG_DEBUG("Exit {} service inner loop", service_id);
    }
    std::this_thread::sleep_for(kPassInterval);
  }
}

std::unique_ptr<Service> new_terminal_service(const std::string& service_id) {
  auto state = std::make_shared<ConnServiceState>(service_id, false);
  state->set_thread(spawn_service_thread([state, service_id] { run(state, service_id); }));
  return std::make_unique<TerminalServiceHandle>(std::move(state));
}

void reap_pending_children() {
  pending_children().with([](std::vector<ShellChild>& children) {
    std::erase_if(children, [](ShellChild& c) {
      auto st = c.try_wait();
      if (!st) {
        WLOG_INFO("Process exited with error: Some({}), err: {}", c.pid, st.error().message);
        return true;
      }
      if (!*st) return false;
      WLOG_INFO("Process exited: Some({})", c.pid);
      return true;
    });
  });
}

IdleLimits idle_limits() {
  IdleLimits limits;
  if (const char* text = build_settings::test_knob("PT_TERMINAL_IDLE_S")) {
    char* end = nullptr;
    const long s = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && s >= 1 && s <= kIdleLimit.count()) {
      limits.non_persistent = limits.persistent = limits.check_period = std::chrono::seconds(s);
    }
  }
  return limits;
}

std::vector<std::string> idle_services(Clock::time_point now, const IdleLimits& limits) {
  std::vector<std::string> ids;
  terminal_services().with([&](ServiceMap& services) {
    for (auto& [id, service] : services) {
      std::lock_guard service_lock(service->mu);
      const auto age = service->last_activity > now ? Clock::duration::zero() : now - service->last_activity;
      if (!service->is_persistent && age > limits.non_persistent) {
        WLOG_INFO("Cleaning up idle non-persistent service: {}", id);
        ids.push_back(id);
      } else if (service->is_persistent && service->sessions.empty() && age > limits.persistent) {
        WLOG_INFO("Cleaning up empty persistent service: {}", id);
        ids.push_back(id);
      } else if (service->is_persistent && age > limits.persistent) {
        // A served service is touched every pass: this one has had no peer for the
        // whole limit, and running shells must not keep it (and its threads) for ever.
        WLOG_INFO("Cleaning up persistent service without a peer: {} ({} terminals)", id, service->sessions.size());
        ids.push_back(id);
      }
    }
  });
  return ids;
}

void cleanup_task() {
  WLOG_INFO("Started cleanup task");
  const IdleLimits limits = idle_limits();
  auto last_check = Clock::now();
  for (;;) {
    reap_pending_children();
    if (Clock::now() - last_check > limits.check_period) {
      for (const auto& id : idle_services(Clock::now(), limits)) remove_service(id);
      last_check = Clock::now();
    }
    std::this_thread::sleep_for(kCleanupTick);
  }
}

bool cleanup_task_started() { return cleanup_task_handle().get(); }

TerminalActionRunner action_runner() {
  return [](const std::string& service_id, bool, message::TerminalAction action) {
    return handle_action(service_id, action);
  };
}

void clear_for_test() {
  std::vector<std::string> ids;
  {
    terminal_services().with([&](ServiceMap& services) {
      for (const auto& [id, s] : services) ids.push_back(id);
    });
  }
  for (const auto& id : ids) remove_service(id);
  pending_children().set({});
}

}  // namespace server::terminal_service

namespace server {

uint64_t open_session_count() {
  size_t authed_count = 0;
  {
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) { authed_count = entries.size(); });
  }
  return static_cast<uint64_t>(authed_count + terminal_service::session_count());
}

}  // namespace server
