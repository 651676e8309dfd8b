#pragma once

// The "_pa" channel: a window process records from PulseAudio and streams the
// sound to the session server's audio service as raw frames.

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ipc {

// 10 ms of 48 kHz stereo 32-bit float.
inline constexpr size_t kPaFrameBytes = 3840;

struct PaSource {
  std::string name;
  std::string description;
};

// The PulseAudio sources, through the full client interface; empty when it cannot be reached.
std::vector<PaSource> pa_sources();

// `on_listening` runs once the socket is bound (tests wait for it).
asio::awaitable<void> start_pa(std::function<void()> on_listening = {});
// The thread body: a loop of its own, blocked on start_pa.
void start_pa_blocking();

}  // namespace ipc
