// The wake-lock thread and the channel the connections report to.

#include "server/desktop/wakelock.h"

#include <algorithm>
#include <thread>

#include "platform/thread.h"
#include "platform/wake_lock.h"
#include "server/core/registries.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::wakelock";
// The counts are reported under the connection lists' name.
constexpr std::string_view kRegistriesLogTarget = "libtarnovel::server::registries";

class SystemWakeLocker final : public WakeLocker {
 public:
  void take(bool display) override {
    WLOG_INFO("new wakelock, require display on: {}", display);
    lock_.emplace(platform::linux::WakeLock::take(display, wyq_common::config::get_app_name()));
  }
  void release() override { lock_.reset(); }
  bool holds_nothing() const override { return lock_ && lock_->holds_nothing(); }

 private:
  std::optional<platform::linux::WakeLock> lock_;
};

// The process thread's back end and observer, replaceable by tests.
struct ProcessHooks {
  std::mutex mu;
  std::unique_ptr<WakeLocker> locker = make_default_wake_locker();
  std::function<void(AuthedCounts)> observer;
};

// What the process's wake-lock thread keeps beside its queue: its hooks and the
// keep-awake setting it applied last.
struct WakelockThreadState {
  ProcessHooks hooks;
  channel::Slot<std::optional<bool>> keep_awake;
};

WakelockThreadState& wakelock_thread_state() {
  // Never destroyed: the detached thread may use it while the process exits.
  static auto* state = new WakelockThreadState;
  return *state;
}

ProcessHooks& process_hooks() { return wakelock_thread_state().hooks; }

class HookedLocker final : public WakeLocker {
 public:
  void take(bool display) override {
    std::lock_guard lock(process_hooks().mu);
    process_hooks().locker->take(display);
  }
  void release() override {
    std::lock_guard lock(process_hooks().mu);
    process_hooks().locker->release();
  }
  bool holds_nothing() const override {
    std::lock_guard lock(process_hooks().mu);
    return process_hooks().locker->holds_nothing();
  }
};

}  // namespace

channel::Slot<WakelockSender>& WAKELOCK_SENDER() {
  // Never destroyed: its thread outlives every static destructor.
  static channel::Slot<WakelockSender>* slot = [] {
    WakelockReceiver rx;
    auto* s = new channel::Slot<WakelockSender>(rx.sender());
    platform::spawn_detached_thread([rx = std::move(rx)]() mutable {
      HookedLocker locker;
      run_wakelock_loop(std::move(rx), locker, [](AuthedCounts counts) {
        std::function<void(AuthedCounts)> observer;
        {
          std::lock_guard lock(process_hooks().mu);
          observer = process_hooks().observer;
        }
        if (observer) observer(counts);
      });
    });
    return s;
  }();
  return *slot;
}

channel::Slot<std::optional<bool>>& WAKELOCK_KEEP_AWAKE() { return wakelock_thread_state().keep_awake; }

bool keep_awake_during_sessions() {
  return wyq_common::config::Config::get_option("keep-awake-during-incoming-sessions") != "N";
}

std::unique_ptr<WakeLocker> make_default_wake_locker() { return std::make_unique<SystemWakeLocker>(); }

void WakelockKeeper::handle(size_t total) {
  const bool keep_awake = keep_awake_during_sessions();
  WAKELOCK_KEEP_AWAKE().set(keep_awake);
  last_total_ = total;
  if (!keep_awake || total == 0) {
    drop();
    return;
  }
  // A lock that took nothing keeps nothing awake: try again rather than keep it.
  if (held_ && locker_.holds_nothing()) {
    locker_.release();
    held_ = false;
  }
  if (!held_) {
    locker_.take(true);
    held_ = true;
  }
}

void WakelockKeeper::drop() {
  if (!held_) return;
  locker_.release();
  held_ = false;
  WLOG_INFO("drop wakelock");
}

void run_wakelock_loop(WakelockReceiver rx, WakeLocker& locker, const std::function<void(AuthedCounts)>& handled,
                       std::chrono::milliseconds retry_every) {
  WakelockKeeper keeper(locker);
  for (;;) {
    const std::optional<AuthedCounts> counts = keeper.needs_retry() ? rx.pop_for(retry_every) : rx.pop_blocking();
    if (!counts && rx.closed()) {
      WLOG_ERROR("wakelock receive error: {}", "receiving on a closed channel");
      keeper.drop();
      return;
    }
    if (!counts) {
      keeper.retry();
      continue;
    }
    keeper.handle(counts->first);
    if (handled) handled(*counts);
  }
}

void set_wake_locker(std::unique_ptr<WakeLocker> locker) {
  std::lock_guard lock(process_hooks().mu);
  process_hooks().locker = locker ? std::move(locker) : make_default_wake_locker();
}

void set_wakelock_observer(std::function<void(AuthedCounts)> observer) {
  std::lock_guard lock(process_hooks().mu);
  process_hooks().observer = std::move(observer);
}

void report_authed_counts() {
  auto& list = AUTHED_CONNS();
  // Two lockings: a change in between is corrected by the next report.
  const size_t total = list.with([](std::vector<AuthedConn>& entries) { return entries.size(); });
  const size_t remote = list.with([](std::vector<AuthedConn>& entries) {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                             [](const AuthedConn& c) { return c.kind == AuthorizedConnType::Remote; }));
  });
  auto sent = WAKELOCK_SENDER().with([&](const WakelockSender& sender) { return sender.push({total, remote}); });
  if (!sent) {
    WLOG_AT(::wyq_common::log::Level::Debug, kRegistriesLogTarget,
            "{}, libtarnovel::server::connection::raii:src/server/connection:6936:13", sent.error().message);
  }
}

}  // namespace server
