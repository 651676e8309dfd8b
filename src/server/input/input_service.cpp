// The input service's poll thread: the local pointer position poller.

#include "channel/slot.h"
#include "server/input/input_service.h"
// Before Xlib, whose Bool macro breaks the message records.
#include "server/input/input_state.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/thread.h"
#include "platform/x11.h"
#include "wyq_common/log.h"
#include "xdo_stub/xdo_stub.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

std::atomic<bool>& recorder_started() {
  static std::atomic<bool> started{false};
  return started;
}

std::optional<std::pair<int32_t, int32_t>> xdo_pointer_location() {
  const auto* xdo = static_cast<const xdo_t*>(platform::linux::xdo_context());
  if (!xdo) return std::nullopt;
  // A libxdo without the location call leaves the origin in place.
  int x = 0, y = 0;
  xdo_stub::xdo_get_mouse_location(xdo, &x, &y, nullptr);
  return std::pair<int32_t, int32_t>{x, y};
}

channel::Slot<PointerLocationReader>& reader_slot() {
  static auto* r = new channel::Slot<PointerLocationReader>(xdo_pointer_location);
  return *r;
}

}  // namespace

LocalPointerPosition local_pointer_position(InputState& input) { return input.local_pointer.get(); }

void update_local_pointer_position(InputState& input, int32_t x, int32_t y) {
  input.local_pointer.with([&](LocalPointerPosition& p) {
    if (p.x == x && p.y == y) return;
    p = {std::chrono::steady_clock::now(), x, y};
  });
}

void set_pointer_location_reader(PointerLocationReader reader) {
  reader_slot().set(reader ? std::move(reader) : PointerLocationReader(xdo_pointer_location));
}

namespace {
PointerLocationReader installed_reader() { return reader_slot().get(); }
}  // namespace

std::optional<std::pair<int32_t, int32_t>> read_pointer_location() { return installed_reader()(); }

void run_pointer_position_poller(InputState& input) {
  const PointerLocationReader read = installed_reader();
  auto& t = input.poll_thread;
  std::unique_lock lock(t.mu);
  // The flag is read and `running` cleared under the lock start_input_poll takes, so
  // a start either keeps this thread going or finds it gone and makes another.
  while (INPUT_POLL_RUNNING().load()) {
    const auto pass_start = std::chrono::steady_clock::now();
    lock.unlock();
    if (auto p = read()) update_local_pointer_position(input, p->first, p->second);
    lock.lock();
    const auto next = pass_start + kInputPollInterval;
    while (INPUT_POLL_RUNNING().load() && std::chrono::steady_clock::now() < next) t.changed.wait_until(lock, next);
  }
  // Still under the lock: a poller started after this one records after it.
  update_local_pointer_position(input, INT32_MIN, INT32_MIN);
  t.running = false;
  lock.unlock();
  t.changed.notify_all();
  WLOG_DEBUG("Input poll thread exited");
}

InjectedPointer last_injected_pointer(InputState& input) { return input.last_injected.get(); }

void record_injected_pointer(InputState& input, const InjectedPointer& p) { input.last_injected.set(p); }

std::atomic<bool>& INPUT_POLL_RUNNING() {
  static std::atomic<bool> v{false};
  return v;
}

void start_input_poll(const std::shared_ptr<InputState>& input) {
  auto& t = input->poll_thread;
  std::lock_guard lock(t.mu);
  INPUT_POLL_RUNNING().store(true);
  if (t.running) return;
  t.running = true;
  platform::spawn_detached_thread([input] { run_pointer_position_poller(*input); });
}

bool input_poll_thread_running(InputState& input) {
  auto& t = input.poll_thread;
  std::lock_guard lock(t.mu);
  return t.running;
}

bool wait_input_poll_thread_stopped(InputState& input, std::chrono::steady_clock::time_point deadline) {
  auto& t = input.poll_thread;
  std::unique_lock lock(t.mu);
  return t.changed.wait_until(lock, deadline, [&] { return !t.running; });
}

void ensure_cursor_position_recorder(const std::shared_ptr<InputState>& input) {
  recorder_started().store(true);
  if (!INPUT_POLL_RUNNING().load()) start_input_poll(input);
}

bool cursor_position_recorder_started() { return recorder_started().load(); }

void update_conn_id_set(InputState& input, int32_t conn_id, bool add) {
  input.relative_pointer.with([&](std::set<int32_t>& ids) {
    if (add) {
      ids.insert(conn_id);
    } else {
      ids.erase(conn_id);
    }
  });
}

bool conn_id_set_contains(InputState& input, int32_t conn_id) {
  return input.relative_pointer.with([&](const std::set<int32_t>& ids) { return ids.contains(conn_id); });
}

}  // namespace server::input_service
