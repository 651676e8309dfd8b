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

asio::awaitable<bool> Connection::on_screenshot_request(message::ScreenshotRequest request) {
  // The video loop answers with its next picture; a fresh frame makes that soon.
  if (!inner.main) co_return true;
  WLOG_DEBUG("Screenshot of display {} requested ({})", request.display, request.sid);
  if (request.display < 0) co_return true;
  video_service::file_screenshot_request(
      view_camera ? video_service::SourceKind::Camera : video_service::SourceKind::Monitor,
      static_cast<uint32_t>(request.display), std::move(request.sid), *inner.main);
  refresh_video_display(request.display);
  co_return true;
}

std::optional<message::Message> Connection::describe_display(uint32_t index, bool camera) const {
  std::vector<message::DisplayInfo> infos;
  if (camera) {
    if (auto cams = kestrel::common::camera::camera_displays()) infos = std::move(*cams);
  } else {
    infos = display_service::display_infos();
  }
  if (index >= infos.size()) return std::nullopt;
  const auto& d = infos[index];
  message::Message msg;
  auto& sw = msg.mut_misc().mut_switch_display();
  sw.display = static_cast<int32_t>(index);
  sw.x = d.x;
  sw.y = d.y;
  sw.width = d.width;
  sw.height = d.height;
  sw.cursor_embedded = d.cursor_embedded;
  if (d.original_resolution) sw.original_resolution.mut() = d.original_resolution.get();
  if (!camera && !d.name.empty()) {
    auto& modes = sw.resolutions.mut().resolutions;
    for (const auto& m : platform::linux::display_resolutions(d.name)) {
      message::Resolution r;
      r.width = m.width;
      r.height = m.height;
      modes.push_back(r);
    }
  }
  return msg;
}

asio::awaitable<bool> Connection::on_session_misc(message::Misc misc) {
  using M = message::Misc::UnionCase;
  const SessionKind kind = session_kind_from_byte(login_state.login_kind);
  const auto current = static_cast<uint32_t>(std::max(current_display, 0));
  switch (misc.union_case()) {
    case M::kChatMessage:
      (void)tx_to_cm.push(ipc::Data{ipc::Data::ChatMessage{std::move(misc.mut_chat_message().text)}});
      chat_unanswered = true;
      note_input();
      co_return true;
    case M::kSwitchDisplay:
      co_await on_switch_display(misc.switch_display());
      co_return true;
    case M::kOption:
      if (auto options = filter_options_for_scope(kind, misc.option())) co_await update_options(std::move(*options));
      co_return true;
    case M::kAudioFormat:
      if (permissions_.disable_audio) co_return true;
      co_return co_await voice_->on_audio_format(std::move(misc.mut_audio_format()));
    case M::kRefreshVideo:
      if (kind != SessionKind::Remote && kind != SessionKind::ViewCamera) co_return true;
      if (misc.refresh_video()) refresh_video_display(std::nullopt);
      note_input();
      co_return true;
    case M::kRefreshVideoDisplay:
      if (kind != SessionKind::Remote && kind != SessionKind::ViewCamera) co_return true;
      refresh_video_display(misc.refresh_video_display());
      note_input();
      co_return true;
    case M::kVideoReceived:
      video_service::post_fetch_notice_for_conn(id(), SteadyClock::now());
      co_return true;
    case M::kRestartRemoteDevice:
      if (permissions_.restart) restart_device();
      co_return true;
    case M::kSwitchSidesRequest:
      co_return co_await on_switch_sides_request(misc.switch_sides_request());
    case M::kChangeResolution:
      if (view_camera) co_return true;
      change_resolution(current, permissions_.keyboard, false, 0, misc.change_resolution());
      co_return true;
    case M::kChangeDisplayResolution: {
      if (view_camera) co_return true;
      const auto& dr = misc.change_display_resolution();
      if (dr.display < 0) co_return true;
      change_resolution(current, permissions_.keyboard, true, static_cast<uint32_t>(dr.display),
                        dr.resolution ? dr.resolution.get() : message::Resolution{});
      co_return true;
    }
    case M::kAutoAdjustFps: {
      VIDEO_QOS().with([&](VideoQoS& qos) { qos.set_peer_fps(id(), misc.auto_adjust_fps()); });
      co_return true;
    }
    case M::kClientRecordStatus: {
      VIDEO_QOS().with([&](VideoQoS& qos) { qos.set_record(id(), misc.client_record_status()); });
      co_return true;
    }
    case M::kCaptureDisplays: {
      const auto& c = misc.capture_displays();
      capture_displays(c.add, c.sub, c.set);
      co_return true;
    }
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
    case M::kMessageQuery: {
      const int32_t display = misc.message_query().switch_display;
      if (display < 0) co_return true;
      if (auto msg = describe_display(static_cast<uint32_t>(display), view_camera)) co_await send(*msg);
      co_return true;
    }
    case M::kRequestCursorData:
      co_await send_cursor_data(misc.request_cursor_data());
      co_return true;
    default:
      co_return true;
  }
}

asio::awaitable<void> Connection::on_switch_display(const message::SwitchDisplay& sw) {
  if (sw.display < 0 || sw.display == current_display) co_return;
  if (!switch_display_to(static_cast<uint32_t>(sw.display), server.lock())) co_return;
  if (!view_camera && sw.width != 0 && sw.height != 0) {
    message::Resolution r;
    r.width = sw.width;
    r.height = sw.height;
    change_resolution(static_cast<uint32_t>(current_display), permissions_.keyboard, false, 0, r);
  }
  if (auto msg = describe_display(static_cast<uint32_t>(current_display), view_camera)) co_await send(*msg);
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
  if (files_->state().file_transfer || forward_->forwarding() || view_camera || terminal_->state().terminal) co_return;
  if (!input_->enabled() && !show_remote_cursor) co_return;
  if (auto cursor = cached_cursor(cursor_id)) co_await send(*cursor);
}

}  // namespace server
