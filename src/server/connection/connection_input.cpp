// The peer's screenshot requests and the session's Misc members.

#include <chrono>
#include <optional>

#include "base/terminal/terminal.h"
#include "clipboard/clipboard.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "kestrel/camera/camera.h"
#include "platform/command.h"
#include "platform/resolutions.h"
#include "platform/thread.h"
#include "server/connection/connection.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/core/server.h"
#include "server/core/session_hooks.h"
#include "server/display/display_service.h"
#include "server/login/login_record.h"
#include "server/terminal/terminal_service.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "server/video/video_service.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

}  // namespace

void Connection::note_input() {
  if (auto_disconnect_timer) auto_disconnect_timer->first = incoming::ConnClock::now();
}

bool Connection::views_camera() const { return display_->state().view_camera; }
int32_t Connection::shown_display() const { return display_->state().current_display; }

asio::awaitable<bool> Connection::on_session_misc(message::Misc misc) {
  using M = message::Misc::UnionCase;
  const SessionKind kind = session_kind_from_byte(login_state.login_kind);
  switch (misc.union_case()) {
    case M::kChatMessage:
      (void)tx_to_cm.push(ipc::Data{ipc::Data::ChatMessage{std::move(misc.mut_chat_message().text)}});
      chat_unanswered = true;
      note_input();
      co_return true;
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
    case M::kOption:
      if (auto options = filter_options_for_scope(kind, misc.option())) co_await update_options(std::move(*options));
      co_return true;
    case M::kAudioFormat:
      if (permissions_.disable_audio) co_return true;
      co_return co_await voice_->on_audio_format(std::move(misc.mut_audio_format()));
    case M::kRefreshVideo:
      if (kind != SessionKind::Remote && kind != SessionKind::ViewCamera) co_return true;
      if (misc.refresh_video()) display_->refresh_video_display(std::nullopt);
      note_input();
      co_return true;
    case M::kRefreshVideoDisplay:
      if (kind != SessionKind::Remote && kind != SessionKind::ViewCamera) co_return true;
      display_->refresh_video_display(misc.refresh_video_display());
      note_input();
      co_return true;
    case M::kRestartRemoteDevice:
      if (permissions_.restart) restart_device();
      co_return true;
    case M::kSwitchSidesRequest:
      co_return co_await on_switch_sides_request(misc.switch_sides_request());
    case M::kTogglePrivacyMode: {
      if (kind == SessionKind::ViewCamera) co_return true;
      auto& toggle = misc.mut_toggle_privacy_mode();
      if (toggle.on) {
        co_await turn_on_privacy_mode_task(std::move(toggle.impl_key), *this);
      } else {
        co_await turn_off_privacy_mode_task(std::move(toggle.impl_key), *this);
      }
      co_return true;
    }
    case M::kRequestCursorData:
      co_await send_cursor_data(misc.request_cursor_data());
      co_return true;
    default:
      co_return true;
  }
}

void Connection::restart_device() {
  WLOG_INFO("Restart by the peer");
  if (auto r = platform::run_program(platform::locate_command("systemctl"), {"reboot"}); !r || !r->exit_ok) {
    WLOG_ERROR("Failed to restart the computer: {}", r ? std::string("systemctl failed") : r.error().message);
  }
}

// The peer asks to take the controlling side; false: this session ends for it.
asio::awaitable<bool> Connection::on_switch_sides_request(const message::SwitchSidesRequest& request) {
  const auto code = ipc::switch_code_from(request.uuid.span());
  if (!code) co_return true;
  const std::string peer_id = login_state.login_request ? login_state.login_request->my_id : "";
  if (ipc::accept_switch_sides_request(peer_id, *code)) start_switch_sides(peer_id, *code);
  co_await close(std::string(ipc::kSwitchSidesCloseReason), false);
  co_return false;
}

asio::awaitable<void> Connection::send_cursor_data(uint64_t cursor_id) {
  const auto& display = display_->state();
  if (files_->state().file_transfer || forward_->forwarding() || display.view_camera || terminal_->state().terminal)
    co_return;
  if (!input_->enabled() && !display.show_remote_cursor) co_return;
  if (auto cursor = cached_cursor(cursor_id)) co_await send(*cursor);
}

}  // namespace server
