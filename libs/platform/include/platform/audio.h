#pragma once

// PulseAudio sources (capture devices) of the session, each as (name, description).

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::linux {

// Every source in PulseAudio's order; empty on any failure.
std::vector<std::pair<std::string, std::string>> get_pa_sources();
// The server's default source; none on any failure.
std::optional<std::pair<std::string, std::string>> default_audio_input();

}  // namespace platform::linux
