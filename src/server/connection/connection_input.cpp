// The peer's input, clipboard, screenshot, terminal and tunnel messages, and the
// session's Misc members.

#include <chrono>
#include <optional>
#include <tuple>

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

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
void note_click() { ipc::CLICK_TIME().exchange(now_ms()); }
void note_mouse_move() { ipc::MOUSE_MOVE_TIME().exchange(now_ms()); }

// X key codes of the eight side modifiers: Shift, Control, Alt and Super, left then right.
constexpr uint32_t kModifierKeyCodes[] = {50, 62, 37, 105, 64, 108, 133, 134};

// The modifier a mapped or translated key event presses, if it is one.
std::optional<PlatformKey> tracked_modifier(const message::KeyEvent& e) {
  std::optional<uint32_t> code;
  if (e.mode == message::KeyboardMode::Map) {
    code = e.has_chr() ? e.chr() : 0;
  } else if (e.mode == message::KeyboardMode::Translate && e.has_chr()) {
    code = e.chr() & 0xFFFF;
  }
  if (!code) return std::nullopt;
  for (uint32_t m : kModifierKeyCodes) {
    if (m == *code) return PlatformKey{PlatformKey::Kind::Raw, m};
  }
  return std::nullopt;
}

bool may_record_press(const message::KeyEvent& e) {
  if (Connection::is_modifier_control_key(e)) return false;
  return e.has_control_key() || e.has_chr() || e.union_case() == message::KeyEvent::UnionCase::kNone;
}

}  // namespace

void Connection::note_input() {
  if (auto_disconnect_timer) auto_disconnect_timer->first = incoming::ConnClock::now();
}

bool Connection::input_enabled() const { return permissions_.keyboard && !permissions_.disable_keyboard; }

MouseInput Connection::mouse_input(message::MouseEvent event, bool allowed) const {
  const std::string my_id = login_state.login_request ? login_state.login_request->my_id : "";
  const std::string platform = login_state.login_request ? login_state.login_request->my_platform : "";
  return MouseInput{.event = std::move(event),
                    .conn_id = id(),
                    .name = login_state.login_request ? login_state.login_request->my_name : "",
                    .argb = peer_colour(my_id, platform),
                    .draw_cursor = allowed ? show_my_cursor : true,
                    .input_allowed = allowed};
}

asio::awaitable<bool> Connection::on_mouse_event(message::MouseEvent event) {
  const auto& display = display_->state();
  if (display.view_camera) co_return true;
  // Moves and presses carry a position on the shown display; the injection wants
  // it in the desktop, where a second monitor does not start at 0.
  if (const int32_t type = event.mask & 7; type <= 2 && display.current_display >= 0) {
    std::tie(event.x, event.y) = display_service::desktop_point_on_display(
        display_service::display_infos(), static_cast<size_t>(display.current_display), event.x, event.y);
  }
  if (input_enabled()) {
    if (event.mask == 10) {
      note_click();
    } else {
      note_mouse_move();
    }
    (void)tx_input.push(mouse_input(std::move(event), true));
  } else if (show_my_cursor) {
    // Drawn beside the local pointer, never moving it.
    (void)tx_input.push(mouse_input(std::move(event), false));
  } else {
    co_return true;
  }
  note_input();
  co_return true;
}

asio::awaitable<bool> Connection::on_key_event(message::KeyEvent event) {
  if (display_->state().view_camera) co_return true;
  if (!input_enabled()) {
    note_input();
    co_return true;
  }
  if (event.has_control_key() &&
      (event.control_key() == message::ControlKey::Return || event.control_key() == message::ControlKey::NumpadEnter)) {
    note_click();
  }
  note_mouse_move();
  const auto modifier = tracked_modifier(event);
  if (modifier) forget_pressed_key(*modifier, 0);
  bool click = false;
  if ((event.down || event.press) && !modifier) click = may_record_press(event);
  queue_key_event(tx_input, std::move(event), click);
  note_input();
  co_return true;
}

asio::awaitable<bool> Connection::on_pointer_device_event(message::PointerDeviceEvent event) {
  if (display_->state().view_camera) co_return true;
  if (input_enabled()) {
    note_mouse_move();
    (void)tx_input.push(PointerInput{.event = std::move(event), .conn_id = id()});
  }
  note_input();
  co_return true;
}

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
  if (!input_enabled() && !display.show_remote_cursor) co_return;
  if (auto cursor = cached_cursor(cursor_id)) co_await send(*cursor);
}

}  // namespace server
