// The peer's session options and the session's own Misc members.

#include "server/connection/control/control_handler.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/wire/debug.h"
#include "ipc/data.h"
#include "ipc/switch_sides.h"
#include "kestrel/codec/codec.h"
#include "platform/command.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/terminal/terminal_service.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using BoolOption = message::OptionMessage::BoolOption;
using PrivacyState = message::BackNotification::PrivacyModeState;
using BlockState = message::BackNotification::BlockInputState;

// No and Yes set a choice; NotSet and unknown numbers leave it.
bool is_set(BoolOption o) { return o == BoolOption::No || o == BoolOption::Yes; }
bool apply(BoolOption o, bool& field) {
  if (!is_set(o)) return false;
  field = o == BoolOption::Yes;
  return true;
}

message::Message privacy_answer(PrivacyState state, std::string details, std::string impl_key) {
  message::Message msg;
  auto& note = msg.mut_misc().mut_back_notification();
  note.set_privacy_mode_state(state);
  note.details = std::move(details);
  note.impl_key = std::move(impl_key);
  return msg;
}

const int64_t kInOptionPrivacyBefore = wyq_common::version_to_number("1.2.4");

}  // namespace

const std::string_view kPrivacyNotSupported =
    "Unsupported. Multi-screen set-ups are not supported, and this platform has no privacy-mode implementation.";

asio::awaitable<bool> ControlHandler::on_misc(message::Misc misc) {
  using M = message::Misc::UnionCase;
  const SessionKind kind = port_.session_kind();
  switch (misc.union_case()) {
    case M::kChatMessage:
      (void)port_.to_cm().push(ipc::Data{ipc::Data::ChatMessage{std::move(misc.mut_chat_message().text)}});
      state_.chat_unanswered = true;
      port_.note_input();
      co_return true;
    case M::kOption:
      if (auto options = filter_options_for_scope(kind, misc.option())) co_await update_options(std::move(*options));
      co_return true;
    case M::kAudioFormat:
      if (permissions_.disable_audio) co_return true;
      co_return co_await families_.voice.on_audio_format(std::move(misc.mut_audio_format()));
    case M::kRefreshVideo:
      if (kind != SessionKind::Remote && kind != SessionKind::ViewCamera) co_return true;
      if (misc.refresh_video()) families_.display.refresh_video_display(std::nullopt);
      port_.note_input();
      co_return true;
    case M::kRefreshVideoDisplay:
      if (kind != SessionKind::Remote && kind != SessionKind::ViewCamera) co_return true;
      families_.display.refresh_video_display(misc.refresh_video_display());
      port_.note_input();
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
        co_await turn_on_privacy_mode_task(std::move(toggle.impl_key));
      } else {
        co_await turn_off_privacy_mode_task(std::move(toggle.impl_key));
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

asio::awaitable<void> ControlHandler::turn_on_privacy_mode_task(std::string impl_key) {
  const bool permitted = port_.session_kind() == SessionKind::Remote && permissions_.privacy_mode;
  if (!permitted) {
    co_await port_.send(privacy_answer(PrivacyState::PrvOnFailedDenied, "", std::move(impl_key)));
    co_return;
  }
  // Nothing registers an implementation here, so no key can name one.
  co_await port_.send(privacy_answer(PrivacyState::PrvNotSupported, std::string(kPrivacyNotSupported),
                                     std::move(impl_key)));
}

asio::awaitable<void> ControlHandler::turn_off_privacy_mode_task(std::string impl_key) {
  co_await port_.send(privacy_answer(PrivacyState::PrvNotSupported, std::string(kPrivacyNotSupported),
                                     std::move(impl_key)));
}

asio::awaitable<bool> ControlHandler::on_privacy_exit(ipc::Data data) {
  if (!std::holds_alternative<ipc::Data::Close>(data.value)) co_return true;
  message::Message msg;
  auto& note = msg.mut_misc().mut_back_notification();
  note.set_privacy_mode_state(PrivacyState::PrvOnByOther);
  co_await port_.send(msg);
  co_await port_.close("privacy mode", false);
  co_return false;
}

asio::awaitable<void> ControlHandler::update_options(message::OptionMessage o) {
  WLOG_INFO("Option update: {}", base::wire::debug_text(o));
  const ConnId id = port_.id();

  {
    port_.video()->qos.controller().with([&](VideoQoS& qos) {
      qos.set_image_quality(id, static_cast<int32_t>(o.image_quality), o.custom_image_quality);
    });
  }
  if (o.custom_fps > 0) {
    port_.video()->qos.controller().with(
        [&](VideoQoS& qos) { qos.set_custom_fps(id, static_cast<uint32_t>(o.custom_fps)); });
  }
  if (o.supported_decoding) {
    kestrel::common::codec::Encoder::update(
        kestrel::common::codec::EncodingUpdate::update(id, o.supported_decoding.get()));
  }

  const auto clipboard_wanted = [&] {
    return permissions_.clipboard && !permissions_.disable_clipboard && permissions_.keyboard &&
           !permissions_.disable_keyboard &&
           wyq_common::config::BUILTIN_SETTINGS().get("one-way-clipboard-redirection").value_or("") != "Y";
  };
  auto& display = families_.display.state();
  const auto cursor_wanted = [&] {
    return (permissions_.keyboard && !permissions_.disable_keyboard) || display.show_remote_cursor;
  };

  apply(o.lock_after_session_end, state_.lock_after_session_end);
  if (apply(o.show_remote_cursor, display.show_remote_cursor)) {
    port_.set_subscription("mouse_cursor", cursor_wanted());
    port_.set_subscription("mouse_pos", display.show_remote_cursor);
  }
  apply(o.follow_remote_cursor, display.follow_remote_cursor);
  if (apply(o.follow_remote_window, display.follow_remote_window)) {
    port_.set_subscription("window_focus", display.follow_remote_window);
  }
  if (apply(o.disable_audio, permissions_.disable_audio)) {
    const bool want = permissions_.audio && !permissions_.disable_audio;
    // A camera view hears audio only during a voice call, which subscribes it itself.
    const bool camera_without_call =
        port_.session_kind() == SessionKind::ViewCamera && !families_.voice.state().voice_calling && want;
    if (!camera_without_call) port_.set_subscription("audio", want);
  }
  if (apply(o.disable_clipboard, permissions_.disable_clipboard)) {
    port_.set_subscription("clipboard", clipboard_wanted());
  }
  if (apply(o.disable_keyboard, permissions_.disable_keyboard)) {
    port_.set_subscription("clipboard", clipboard_wanted());
    port_.set_subscription("mouse_cursor", cursor_wanted());
  }

  // Newer peers toggle privacy mode with its own message.
  const auto& login = port_.login_request();
  const std::string peer_version = login ? login->version : std::string();
  if (wyq_common::version_to_number(peer_version) < kInOptionPrivacyBefore && permissions_.keyboard) {
    if (o.privacy_mode == BoolOption::Yes) {
      co_await turn_on_privacy_mode_task("");
    } else if (o.privacy_mode == BoolOption::No) {
      co_await turn_off_privacy_mode_task("");
    }
  }

  if (permissions_.keyboard && permissions_.block_input) {
    auto& input = families_.input.state().tx_input;
    if (o.block_input == BoolOption::Yes) {
      (void)input.push(BlockInputOn{});
    } else if (o.block_input == BoolOption::No) {
      (void)input.push(BlockInputOff{});
    }
  } else if (is_set(o.block_input) && subscriber_.main) {
    message::Message msg;
    auto& note = msg.mut_misc().mut_back_notification();
    note.set_block_input_state(o.block_input == BoolOption::Yes ? BlockState::BlkOnFailed : BlockState::BlkOffFailed);
    note.details = "No permission";
    subscriber_.send(std::make_shared<const message::Message>(std::move(msg)));
  }

  auto& terminal = families_.terminal.state();
  if (apply(o.terminal_persistent, terminal.terminal_persistent)) {
    terminal_service::set_persistent(terminal.terminal_service_id, terminal.terminal_persistent);
  }

  if (is_set(o.show_my_cursor)) co_await families_.input.show_my_cursor(o.show_my_cursor == BoolOption::Yes);
}

std::optional<message::OptionMessage> ControlHandler::filter_options_for_scope(SessionKind kind,
                                                                               const message::OptionMessage& options) {
  const auto kept = [](ScopedOptions scoped) -> std::optional<message::OptionMessage> {
    if (!scoped.has_any) return std::nullopt;
    return std::move(scoped.reduced);
  };
  switch (kind) {
    case SessionKind::Remote:
      return options;
    case SessionKind::ViewCamera:
      return kept(camera_scope_options(options));
    case SessionKind::Terminal:
      return kept(terminal_scope_options(options));
    default:
      // File transfer, port forward, and a kind that is not known: nothing applies.
      return std::nullopt;
  }
}

bool ControlHandler::is_cm_control(const ipc::Data& data) {
  using D = ipc::Data;
  return std::holds_alternative<D::ChatMessage>(data.value) || std::holds_alternative<D::PrivacyModeState>(data.value) ||
         std::holds_alternative<D::SwitchSidesBack>(data.value);
}

asio::awaitable<void> ControlHandler::on_cm_control(ipc::Data data) {
  using D = ipc::Data;
  message::Message msg;
  if (auto* chat = std::get_if<D::ChatMessage>(&data.value)) {
    msg.mut_misc().mut_chat_message().text = chat->text;
    co_await port_.send(msg);
    state_.chat_unanswered = false;
    co_return;
  }
  if (auto* state = std::get_if<D::PrivacyModeState>(&data.value)) {
    auto& note = msg.mut_misc().mut_back_notification();
    note.impl_key = std::get<2>(state->value);
    const auto& which = std::get<1>(state->value).value;
    if (std::holds_alternative<ipc::PrivacyModeState::OffSucceeded>(which)) {
      note.set_privacy_mode_state(PrivacyState::PrvOffSucceeded);
    } else if (std::holds_alternative<ipc::PrivacyModeState::OffByPeer>(which)) {
      note.set_privacy_mode_state(PrivacyState::PrvOffByPeer);
    } else {
      note.set_privacy_mode_state(PrivacyState::PrvOffUnknown);
    }
    co_await port_.send(msg);
    co_return;
  }
  if (std::holds_alternative<D::SwitchSidesBack>(data.value)) {
    msg.mut_misc().mut_switch_back();
    co_await port_.send(msg);
  }
}

void ControlHandler::restart_device() {
  WLOG_INFO("Restart by the peer");
  if (auto r = platform::run_program(platform::locate_command("systemctl"), {"reboot"}); !r || !r->exit_ok) {
    WLOG_ERROR("Failed to restart the computer: {}", r ? std::string("systemctl failed") : r.error().message);
  }
}

asio::awaitable<bool> ControlHandler::on_switch_sides_request(const message::SwitchSidesRequest& request) {
  const auto code = ipc::switch_code_from(request.uuid.span());
  if (!code) co_return true;
  const auto& login = port_.login_request();
  const std::string peer_id = login ? login->my_id : "";
  if (ipc::accept_switch_sides_request(peer_id, *code)) {
    if (desktop_.start_switch_sides) {
      desktop_.start_switch_sides(peer_id, *code);
    } else {
      WLOG_INFO("Switch sides toward {} requested; no viewer can be started here", peer_id);
    }
  }
  co_await port_.close(std::string(ipc::kSwitchSidesCloseReason), false);
  co_return false;
}

asio::awaitable<void> ControlHandler::send_cursor_data(uint64_t cursor_id) {
  const auto& display = families_.display.state();
  if (families_.files.state().file_transfer || families_.forward.forwarding() || display.view_camera ||
      families_.terminal.state().terminal)
    co_return;
  if (!families_.input.enabled() && !display.show_remote_cursor) co_return;
  if (!desktop_.cursor) co_return;
  if (auto cursor = desktop_.cursor(cursor_id)) co_await port_.send(*cursor);
}

}  // namespace server
