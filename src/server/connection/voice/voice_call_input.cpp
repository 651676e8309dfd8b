// The voice-call input of the audio service: the audio service keeps it, so that a
// change restarts its capture.

#include "server/connection/voice/voice_call_input.h"

#include "media/audio_service.h"

namespace server {

// An accepted call keeps a device that is already set.
void set_voice_call_input(std::string device) {
  media::audio_service::set_voice_call_input_device(std::move(device), false);
}

void reset_voice_call_input() { media::audio_service::set_voice_call_input_device(std::nullopt, true); }

std::optional<std::string> voice_call_input() { return media::audio_service::get_voice_call_input_device(); }

}  // namespace server
