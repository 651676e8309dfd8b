// The voice call of a session.

#include "server/connection/voice/voice_handler.h"

#include "platform/audio.h"
#include "channel/mailbox.h"
#include "ipc/data.h"
#include "server/connection/voice/voice_call_input.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

uint64_t wall_ms() { return static_cast<uint64_t>(wyq_common::get_time()); }

}  // namespace

asio::awaitable<bool> VoiceHandler::on_voice_call_request(message::VoiceCallRequest request) {
  if (!request.is_connect) {
    co_await close_voice_call();
    co_return true;
  }
  state_.voice_call_request_timestamp =
      request.req_timestamp != 0 ? static_cast<uint64_t>(request.req_timestamp) : wall_ms();
  (void)port_.to_cm().push(ipc::Data{ipc::Data::VoiceCallIncoming{}});
  co_return true;
}

asio::awaitable<bool> VoiceHandler::on_audio_format(message::AudioFormat format) {
  if (port_.permissions().disable_audio) co_return true;
  // The old sender goes first, so its thread ends once it has drained.
  state_.voice_audio_sender.reset();
  state_.voice_audio_sender = media::spawn_audio_player_thread();
  send_audio_format(state_.voice_audio_sender, format);
  co_return true;
}

asio::awaitable<bool> VoiceHandler::on_audio_frame(message::AudioFrame frame) {
  if (port_.permissions().disable_audio) co_return true;
  if (!state_.voice_audio_sender) {
    WLOG_WARN("Processing audio frame without the voice call audio sender.");
    co_return true;
  }
  auto sent = state_.voice_audio_sender->push(
      media::MediaData{media::MediaData::AudioFrame{std::make_shared<const message::AudioFrame>(std::move(frame))}});
  if (!sent) WLOG_DEBUG("audio frame dropped: {}", sent.error().message);
  co_return true;
}

void VoiceHandler::send_audio_format(const std::optional<media::MediaSender>& player,
                                   const message::AudioFormat& format) {
  if (!player) return;
  auto sent = player->push(media::MediaData{media::MediaData::AudioFormat{format}});
  if (!sent) WLOG_DEBUG("audio format dropped: {}", sent.error().message);
}

asio::awaitable<void> VoiceHandler::on_voice_call_answer(bool accepted) {
  const uint64_t requested = std::exchange(state_.voice_call_request_timestamp, 0);
  if (requested == 0) {
    WLOG_WARN("Possible a voice call attack.");
    co_return;
  }
  const uint64_t acknowledged = wall_ms();
  if (accepted) {
    if (auto input = platform::linux::default_audio_input()) {
      set_voice_call_input(input->first);
    } else {
      WLOG_WARN("no default audio input for the voice call");
    }
    (void)port_.to_cm().push(ipc::Data{ipc::Data::StartVoiceCall{}});
  } else {
    (void)port_.to_cm().push(ipc::Data{ipc::Data::CloseVoiceCall{std::string()}});
  }
  message::Message msg;
  auto& response = msg.mut_voice_call_response();
  response.accepted = accepted;
  response.req_timestamp = static_cast<int64_t>(requested);
  response.ack_timestamp = static_cast<int64_t>(acknowledged);
  co_await port_.send(msg);
  state_.voice_calling = accepted;
  if (port_.session_kind() == SessionKind::ViewCamera) {
    port_.set_subscription("audio", port_.permissions().audio && !port_.permissions().disable_audio && accepted);
  }
}

asio::awaitable<void> VoiceHandler::close_voice_call() {
  reset_voice_call_input();
  (void)port_.to_cm().push(ipc::Data{ipc::Data::CloseVoiceCall{std::string()}});
  state_.voice_calling = false;
  if (port_.session_kind() == SessionKind::ViewCamera) port_.set_subscription("audio", false);
  co_return;
}

message::Message VoiceHandler::voice_call_close_request() {
  message::Message msg;
  auto& request = msg.mut_voice_call_request();
  request.req_timestamp = static_cast<int64_t>(wall_ms());
  request.is_connect = false;
  return msg;
}

}  // namespace server
