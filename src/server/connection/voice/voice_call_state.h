#pragma once

// A connection's voice call: the pending request and the player of the peer's audio.

#include <cstdint>
#include <optional>

#include "media/audio_player.h"

namespace server {

struct VoiceCallState {
  uint64_t voice_call_request_timestamp = 0;  // wall-clock ms of the pending request, 0: none
  bool voice_calling = false;
  std::optional<media::MediaSender> voice_audio_sender;  // from the peer's first AudioFormat on
};

}  // namespace server
