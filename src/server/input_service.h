#pragma once

// What the connections need of the input service before injection itself exists:
// the poll thread's run flag and the pointer-position recorder.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace server::input_service {

// While set, the poll thread wakes every 33 ms; clearing it ends the thread.
std::atomic<bool>& INPUT_POLL_RUNNING();
// Sets the flag and starts the thread unless one runs.
void start_input_poll();
// True while a poll thread runs (tests).
bool input_poll_thread_running();
inline constexpr std::chrono::milliseconds kInputPollInterval{33};
// Waits until no poll thread runs; false at the deadline.
bool wait_input_poll_thread_stopped(std::chrono::steady_clock::time_point deadline);

// Starts the pointer-position recorder once per process. Its body comes with input
// injection; until then only the start is recorded.
void ensure_cursor_position_recorder();
bool cursor_position_recorder_started();

// The connections whose pointer moves are relative; the session clean-up removes
// a connection that ends.
void update_conn_id_set(int32_t conn_id, bool add);
bool conn_id_set_contains(int32_t conn_id);

// The last pointer position injection put on the desktop, and by whom.
struct InjectedPointer {
  int64_t time_ms = 0;  // wall clock, ms since the epoch
  int32_t conn_id = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const InjectedPointer&) const = default;
};
InjectedPointer last_injected_pointer();
void record_injected_pointer(const InjectedPointer& p);

}  // namespace server::input_service
