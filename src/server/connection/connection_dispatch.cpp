// The peer's messages by kind: the close reason, the login family before and
// around the login, then the authorised session's messages to their handlers.

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "server/connection/clipboard/clipboard_handler.h"
#include "server/connection/connection.h"
#include "server/connection/connection_state.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using wyq_common::config::Config;

}  // namespace

asio::awaitable<bool> Connection::on_message(message::Message msg) {
  const auto& login = s_->login_->state();
  if (msg.has_misc() && msg.misc().has_close_reason()) {
    WLOG_INFO("receive close reason: {}", msg.misc().close_reason());
    co_await close("Peer close", false);
    check_remove_session(id(), login.login_request);
    co_return false;
  }
  using Case = message::Message::UnionCase;
  if (!login.authorized) {
    if (msg.union_case() == Case::kNone || msg.has_misc()) co_return true;
  } else {
    if (msg.has_login_request()) co_return true;
    if (auto kind = message_scope_violation(session_kind_from_byte(login.login_kind), msg)) {
      co_return co_await on_scope_violation(*kind);
    }
  }
  if (msg.has_login_request()) co_return co_await s_->login_->on_login_request(std::move(msg.mut_login_request()));
  if (msg.has_test_delay()) {
    on_test_delay(std::move(msg));
    co_return true;
  }
  if (msg.has_switch_sides_response()) {
    // A switch back is a way in, not a second login: once in, it is ignored.
    if (login.authorized) co_return true;
    co_return co_await s_->login_->on_switch_sides_response(msg.switch_sides_response());
  }
  if (msg.has_auth_2fa()) {
    // Only an outstanding demand is answered: after a valid code, or once
    // authorised, a code does nothing.
    if (!login.tfa_requested || login.authorized) co_return true;
    co_return co_await s_->login_->on_auth_2fa(msg.auth_2fa());
  }
  if (login.authorized) co_return co_await on_session_message(std::move(msg));
  co_return true;
}

void Connection::on_test_delay(message::Message msg) {
  const auto& probe = msg.test_delay();
  if (probe.from_client) {
    s_->inner.send(std::make_shared<const message::Message>(std::move(msg)));
  } else if (s_->last_test_delay) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(incoming::ConnClock::now() - *s_->last_test_delay)
            .count();
    s_->network_delay = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
    s_->last_test_delay.reset();
    s_->hooks_.video->qos.controller().with([&](VideoQoS& qos) { qos.update_user_delay(id(), s_->network_delay); });
  }
}

asio::awaitable<bool> Connection::on_scope_violation(const std::string& kind) {
  const auto& login = s_->login_->state();
  const auto session = session_kind_text(session_kind_from_byte(login.login_kind));
  if (s_->scope_violations_seen.contains(kind)) {
    WLOG_DEBUG("Received repeated out-of-scope message in {} session: {}", session, kind);
  } else {
    s_->scope_violations_seen.insert(kind);
    WLOG_WARN("Received out-of-scope message in {} session: {}", session, kind);
    if (Config::get_option("allow-scope-violation-alarm") == "Y") {
      post_alarm_audit(kScopeViolationAlarm,
                       scope_violation_alarm_info(login.login_request ? login.login_request->my_id : "",
                                                  login.login_request ? login.login_request->my_name : "", s_->ip,
                                                  session_kind_from_byte(login.login_kind), kind));
    }
  }
  if (Config::get_option("allow-scope-violation-close") == "Y") {
    co_await send_close_reason("Connection not allowed");
    co_await close("Session scope violation", false);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_session_message(message::Message msg) {
  // The legacy port forward only relays its socket; the peer's messages wait for nothing.
  if (s_->forward_->state().forwarding_socket) co_return true;
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kMouseEvent: co_return co_await s_->input_->on_mouse_event(std::move(msg.mut_mouse_event()));
    case Case::kKeyEvent: co_return co_await s_->input_->on_key_event(std::move(msg.mut_key_event()));
    case Case::kPointerDeviceEvent:
      co_return co_await s_->input_->on_pointer_device_event(std::move(msg.mut_pointer_device_event()));
    case Case::kClipboard: {
      std::vector<message::Clipboard> items;
      items.push_back(std::move(msg.mut_clipboard()));
      co_return co_await s_->clipboard_->on_clipboards(std::move(items));
    }
    case Case::kMultiClipboards:
      co_return co_await s_->clipboard_->on_clipboards(std::move(msg.mut_multi_clipboards().clipboards));
    case Case::kMisc: co_return co_await on_session_misc(std::move(msg.mut_misc()));
    case Case::kScreenshotRequest:
      co_return co_await s_->display_->on_screenshot_request(std::move(msg.mut_screenshot_request()));
    case Case::kTerminalAction:
      co_return co_await s_->terminal_->on_terminal_action(std::move(msg.mut_terminal_action()));
    case Case::kPortForwardChannel:
      co_return co_await s_->forward_->on_port_forward_channel(std::move(msg.mut_port_forward_channel()));
    case Case::kFileAction: co_return co_await s_->files_->on_file_action(std::move(msg.mut_file_action()));
    case Case::kFileResponse: co_return co_await s_->files_->on_file_response(std::move(msg.mut_file_response()));
    case Case::kAudioFrame:
      if (s_->permissions_.disable_audio) co_return true;
      co_return co_await s_->voice_->on_audio_frame(std::move(msg.mut_audio_frame()));
    case Case::kVoiceCallRequest:
      co_return co_await s_->voice_->on_voice_call_request(std::move(msg.mut_voice_call_request()));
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
    case M::kMessageQuery: co_await s_->display_->on_misc(misc); co_return true;
    default: co_return co_await s_->control_->on_misc(std::move(misc));
  }
}

}  // namespace server
