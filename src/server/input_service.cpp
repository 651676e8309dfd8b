#include "server/input_service.h"

namespace server::input_service {

std::atomic<bool>& INPUT_POLL_RUNNING() {
  static std::atomic<bool> v{false};
  return v;
}
void start_input_poll() { INPUT_POLL_RUNNING() = true; }
bool input_poll_thread_running() { return false; }
void ensure_cursor_position_recorder() {}
bool cursor_position_recorder_started() { return false; }

}  // namespace server::input_service
