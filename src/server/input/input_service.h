#pragma once

// What the connections need of the input service: the poll thread's run flag, the
// local pointer position it records, and the last injected pointer position.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace server::input_service {

// The server's input record (input_state.h).
struct InputState;

// While set, the poll thread wakes every 33 ms; clearing it ends the thread.
std::atomic<bool>& INPUT_POLL_RUNNING();
// Sets the flag and starts the thread unless one runs.
void start_input_poll(const std::shared_ptr<InputState>& input);
// True while a poll thread runs (tests).
bool input_poll_thread_running(InputState& input);
inline constexpr std::chrono::milliseconds kInputPollInterval{33};
// Waits until no poll thread runs; false at the deadline.
bool wait_input_poll_thread_stopped(InputState& input, std::chrono::steady_clock::time_point deadline);

// Starts the pointer-position poller (the poll thread) unless it runs.
void ensure_cursor_position_recorder(const std::shared_ptr<InputState>& input);
bool cursor_position_recorder_started();

// Where the local pointer is; (INT32_MIN, INT32_MIN) when unknown.
struct LocalPointerPosition {
  std::optional<std::chrono::steady_clock::time_point> changed_at;
  int32_t x = INT32_MIN;
  int32_t y = INT32_MIN;
};
LocalPointerPosition local_pointer_position(InputState& input);
// Stores the pair with the time when it differs from the stored one.
void update_local_pointer_position(InputState& input, int32_t x, int32_t y);

// Reads the pointer through the calling thread's libxdo context: none without a
// context, (0, 0) when the library cannot tell the location.
using PointerLocationReader = std::function<std::optional<std::pair<int32_t, int32_t>>()>;
void set_pointer_location_reader(PointerLocationReader reader);
// One read through the installed reader, as a poller pass makes it.
std::optional<std::pair<int32_t, int32_t>> read_pointer_location();

// The poll thread's body: samples the pointer every 33 ms while the run flag is
// set, then records the no-position pair.
void run_pointer_position_poller(InputState& input);

// The connections whose pointer moves are relative; the session clean-up removes
// a connection that ends.
void update_conn_id_set(InputState& input, int32_t conn_id, bool add);
bool conn_id_set_contains(InputState& input, int32_t conn_id);

// The last pointer position injection put on the desktop, and by whom.
struct InjectedPointer {
  int64_t time_ms = 0;  // wall clock, ms since the epoch
  int32_t conn_id = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const InjectedPointer&) const = default;
};
InjectedPointer last_injected_pointer(InputState& input);
void record_injected_pointer(InputState& input, const InjectedPointer& p);

}  // namespace server::input_service
