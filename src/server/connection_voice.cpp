// The voice call of a session.

#include "server/connection.h"

namespace server {

asio::awaitable<bool> Connection::on_voice_call_request(message::VoiceCallRequest) { co_return true; }
asio::awaitable<bool> Connection::on_audio_format(message::AudioFormat) { co_return true; }
asio::awaitable<bool> Connection::on_audio_frame(message::AudioFrame) { co_return true; }
asio::awaitable<void> Connection::on_voice_call_answer(bool) { co_return; }
asio::awaitable<void> Connection::close_voice_call() { co_return; }
message::Message Connection::voice_call_close_request() { return {}; }

}  // namespace server
