#pragma once

// The microphone the audio service captures during a voice call, instead of
// what it would capture otherwise. Set when a call is accepted, reset when it ends.

#include <optional>
#include <string>

namespace server {

void set_voice_call_input(std::string device);
void reset_voice_call_input();
std::optional<std::string> voice_call_input();

}  // namespace server
