// The voice-call input of the audio service.

#include "server/voice_call_input.h"

#include <mutex>
#include <shared_mutex>

namespace server {

namespace {
struct InputHolder {
  std::shared_mutex mu;
  std::optional<std::string> device;
};
InputHolder& VOICE_CALL_INPUT() {
  static InputHolder h;
  return h;
}
}  // namespace

void set_voice_call_input(std::string device) {
  std::unique_lock lock(VOICE_CALL_INPUT().mu);
  VOICE_CALL_INPUT().device = std::move(device);
}

void reset_voice_call_input() {
  std::unique_lock lock(VOICE_CALL_INPUT().mu);
  VOICE_CALL_INPUT().device.reset();
}

std::optional<std::string> voice_call_input() {
  std::shared_lock lock(VOICE_CALL_INPUT().mu);
  return VOICE_CALL_INPUT().device;
}

}  // namespace server
