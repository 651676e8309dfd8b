// The authorised session's messages, by kind, to their handlers.

#include "server/connection/connection.h"
#include "server/connection/clipboard/clipboard_handler.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"

namespace server {

asio::awaitable<bool> Connection::on_session_message(message::Message msg) {
  // The legacy port forward only relays its socket; the peer's messages wait for nothing.
  if (forward_->state().forwarding_socket) co_return true;
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kMouseEvent: co_return co_await input_->on_mouse_event(std::move(msg.mut_mouse_event()));
    case Case::kKeyEvent: co_return co_await input_->on_key_event(std::move(msg.mut_key_event()));
    case Case::kPointerDeviceEvent:
      co_return co_await input_->on_pointer_device_event(std::move(msg.mut_pointer_device_event()));
    case Case::kClipboard: {
      std::vector<message::Clipboard> items;
      items.push_back(std::move(msg.mut_clipboard()));
      co_return co_await clipboard_->on_clipboards(std::move(items));
    }
    case Case::kMultiClipboards:
      co_return co_await clipboard_->on_clipboards(std::move(msg.mut_multi_clipboards().clipboards));
    case Case::kMisc: co_return co_await on_session_misc(std::move(msg.mut_misc()));
    case Case::kScreenshotRequest:
      co_return co_await display_->on_screenshot_request(std::move(msg.mut_screenshot_request()));
    case Case::kTerminalAction:
      co_return co_await terminal_->on_terminal_action(std::move(msg.mut_terminal_action()));
    case Case::kPortForwardChannel:
      co_return co_await forward_->on_port_forward_channel(std::move(msg.mut_port_forward_channel()));
    case Case::kFileAction: co_return co_await files_->on_file_action(std::move(msg.mut_file_action()));
    case Case::kFileResponse: co_return co_await files_->on_file_response(std::move(msg.mut_file_response()));
    case Case::kAudioFrame:
      if (permissions_.disable_audio) co_return true;
      co_return co_await voice_->on_audio_frame(std::move(msg.mut_audio_frame()));
    case Case::kVoiceCallRequest:
      co_return co_await voice_->on_voice_call_request(std::move(msg.mut_voice_call_request()));
    default: co_return true;
  }
}

asio::awaitable<bool> Connection::on_session_misc(message::Misc misc) {
  using M = message::Misc::UnionCase;
  switch (misc.union_case()) {
    case M::kSwitchDisplay:
    case M::kVideoReceived:
    case M::kChangeResolution:
    case M::kChangeDisplayResolution:
    case M::kAutoAdjustFps:
    case M::kClientRecordStatus:
    case M::kCaptureDisplays:
    case M::kMessageQuery:
      co_await display_->on_misc(misc);
      co_return true;
    default: co_return co_await control_->on_misc(std::move(misc));
  }
}

}  // namespace server
