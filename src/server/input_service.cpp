// The input service's poll thread and the pointer-position recorder's start.

#include "server/input_service.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/thread.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

struct PollThread {
  std::mutex mu;
  std::condition_variable changed;  // the run flag was cleared, or the thread ended
  bool running = false;
};

PollThread& poll_thread() {
  static auto* t = new PollThread;
  return *t;
}

std::atomic<bool>& recorder_started() {
  static std::atomic<bool> started{false};
  return started;
}

void poll_loop() {
  auto& t = poll_thread();
  std::unique_lock lock(t.mu);
  // The flag is read and `running` cleared under the lock start_input_poll takes, so
  // a start either keeps this thread going or finds it gone and makes another.
  while (INPUT_POLL_RUNNING().load()) {
    // The key-release checks of injection run here once they exist.
    t.changed.wait_for(lock, kInputPollInterval);
  }
  t.running = false;
  lock.unlock();
  t.changed.notify_all();
  WLOG_DEBUG("Input poll thread exited");
}

}  // namespace

struct LastInjected {
  std::mutex mu;
  InjectedPointer value;
};
LastInjected& last_injected() {
  static auto* v = new LastInjected;
  return *v;
}

InjectedPointer last_injected_pointer() {
  auto& l = last_injected();
  std::lock_guard lock(l.mu);
  return l.value;
}

void record_injected_pointer(const InjectedPointer& p) {
  auto& l = last_injected();
  std::lock_guard lock(l.mu);
  l.value = p;
}

std::atomic<bool>& INPUT_POLL_RUNNING() {
  static std::atomic<bool> v{false};
  return v;
}

void start_input_poll() {
  auto& t = poll_thread();
  std::lock_guard lock(t.mu);
  INPUT_POLL_RUNNING().store(true);
  if (t.running) return;
  t.running = true;
  platform::spawn_detached_thread(poll_loop);
}

bool input_poll_thread_running() {
  auto& t = poll_thread();
  std::lock_guard lock(t.mu);
  return t.running;
}

bool wait_input_poll_thread_stopped(std::chrono::steady_clock::time_point deadline) {
  auto& t = poll_thread();
  std::unique_lock lock(t.mu);
  return t.changed.wait_until(lock, deadline, [&] { return !t.running; });
}

void ensure_cursor_position_recorder() {
  static std::once_flag once;
  std::call_once(once, [] { recorder_started().store(true); });
}

bool cursor_position_recorder_started() { return recorder_started().load(); }

namespace {
struct RelativePointerConnections {
  std::mutex mu;
  std::set<int32_t> ids;
};
RelativePointerConnections& RELATIVE_POINTER_CONNECTIONS() {
  static auto* v = new RelativePointerConnections;
  return *v;
}
}  // namespace

void update_conn_id_set(int32_t conn_id, bool add) {
  auto& c = RELATIVE_POINTER_CONNECTIONS();
  std::lock_guard lock(c.mu);
  if (add) {
    c.ids.insert(conn_id);
  } else {
    c.ids.erase(conn_id);
  }
}

bool conn_id_set_contains(int32_t conn_id) {
  auto& c = RELATIVE_POINTER_CONNECTIONS();
  std::lock_guard lock(c.mu);
  return c.ids.contains(conn_id);
}

}  // namespace server::input_service
