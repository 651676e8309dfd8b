#pragma once

// The voice call of a connection: the peer's request, the local user's answer
// through the manager, and the player of the peer's audio. Runs on the
// connection's task; the connection holds it and outlives it.

#include <optional>

#include <asio/awaitable.hpp>

#include "media/audio_player.h"
#include "server/connection/port.h"
#include "server/connection/voice/voice_call_state.h"

namespace server {

class VoiceHandler {
 public:
  explicit VoiceHandler(ConnectionPort& port) : port_(port) {}

  VoiceCallState& state() { return state_; }
  const VoiceCallState& state() const { return state_; }

  asio::awaitable<bool> on_voice_call_request(message::VoiceCallRequest request);
  asio::awaitable<bool> on_audio_format(message::AudioFormat format);
  asio::awaitable<bool> on_audio_frame(message::AudioFrame frame);
  asio::awaitable<void> on_voice_call_answer(bool accepted);
  asio::awaitable<void> close_voice_call();
  static message::Message voice_call_close_request();
  // Queues the format for the player; without one it is dropped.
  static void send_audio_format(const std::optional<media::MediaSender>& player, const message::AudioFormat& format);

 private:
  ConnectionPort& port_;
  VoiceCallState state_;
};

}  // namespace server
