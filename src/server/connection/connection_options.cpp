// The peer's session options and the session's own Misc members.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/wire/debug.h"
#include "kestrel/codec/codec.h"
#include "server/connection/connection.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/terminal/terminal_service.h"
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

asio::awaitable<void> turn_on_privacy_mode_task(std::string impl_key, Connection& conn) {
  const bool permitted =
      session_kind_from_byte(conn.login_state.login_kind) == SessionKind::Remote && conn.permissions().privacy_mode;
  if (!permitted) {
    co_await conn.send(privacy_answer(PrivacyState::PrvOnFailedDenied, "", std::move(impl_key)));
    co_return;
  }
  // Nothing registers an implementation here, so no key can name one.
  co_await conn.send(privacy_answer(PrivacyState::PrvNotSupported, std::string(kPrivacyNotSupported),
                                    std::move(impl_key)));
}

asio::awaitable<void> turn_off_privacy_mode_task(std::string impl_key, Connection& conn) {
  co_await conn.send(privacy_answer(PrivacyState::PrvNotSupported, std::string(kPrivacyNotSupported),
                                    std::move(impl_key)));
}

asio::awaitable<void> Connection::update_options(message::OptionMessage o) {
  WLOG_INFO("Option update: {}", base::wire::debug_text(o));

  {
    VIDEO_QOS().with([&](VideoQoS& qos) {
      qos.set_image_quality(id(), static_cast<int32_t>(o.image_quality), o.custom_image_quality);
    });
  }
  if (o.custom_fps > 0) {
    VIDEO_QOS().with([&](VideoQoS& qos) { qos.set_custom_fps(id(), static_cast<uint32_t>(o.custom_fps)); });
  }
  if (o.supported_decoding) {
    kestrel::common::codec::Encoder::update(
        kestrel::common::codec::EncodingUpdate::update(id(), o.supported_decoding.get()));
  }

  const auto clipboard_wanted = [&] {
    return permissions_.clipboard && !permissions_.disable_clipboard && permissions_.keyboard &&
           !permissions_.disable_keyboard &&
           wyq_common::config::BUILTIN_SETTINGS().get("one-way-clipboard-redirection").value_or("") != "Y";
  };
  auto& display = display_->state();
  const auto cursor_wanted = [&] {
    return (permissions_.keyboard && !permissions_.disable_keyboard) || display.show_remote_cursor;
  };

  apply(o.lock_after_session_end, lock_after_session_end);
  if (apply(o.show_remote_cursor, display.show_remote_cursor)) {
    set_subscription("mouse_cursor", cursor_wanted());
    set_subscription("mouse_pos", display.show_remote_cursor);
  }
  apply(o.follow_remote_cursor, display.follow_remote_cursor);
  if (apply(o.follow_remote_window, display.follow_remote_window)) {
    set_subscription("window_focus", display.follow_remote_window);
  }
  if (apply(o.disable_audio, permissions_.disable_audio)) {
    const bool want = permissions_.audio && !permissions_.disable_audio;
    // A camera view hears audio only during a voice call, which subscribes it itself.
    const bool camera_without_call =
        session_kind_from_byte(login_state.login_kind) == SessionKind::ViewCamera && !voice_->state().voice_calling && want;
    if (!camera_without_call) set_subscription("audio", want);
  }
  if (apply(o.disable_clipboard, permissions_.disable_clipboard)) set_subscription("clipboard", clipboard_wanted());
  if (apply(o.disable_keyboard, permissions_.disable_keyboard)) {
    set_subscription("clipboard", clipboard_wanted());
    set_subscription("mouse_cursor", cursor_wanted());
  }

  // Newer peers toggle privacy mode with its own message.
  const std::string peer_version = login_state.login_request ? login_state.login_request->version : std::string();
  if (wyq_common::version_to_number(peer_version) < kInOptionPrivacyBefore && permissions_.keyboard) {
    if (o.privacy_mode == BoolOption::Yes) {
      co_await turn_on_privacy_mode_task("", *this);
    } else if (o.privacy_mode == BoolOption::No) {
      co_await turn_off_privacy_mode_task("", *this);
    }
  }

  if (permissions_.keyboard && permissions_.block_input) {
    if (o.block_input == BoolOption::Yes) {
      (void)input_->state().tx_input.push(BlockInputOn{});
    } else if (o.block_input == BoolOption::No) {
      (void)input_->state().tx_input.push(BlockInputOff{});
    }
  } else if (is_set(o.block_input) && inner.main) {
    message::Message msg;
    auto& note = msg.mut_misc().mut_back_notification();
    note.set_block_input_state(o.block_input == BoolOption::Yes ? BlockState::BlkOnFailed : BlockState::BlkOffFailed);
    note.details = "No permission";
    inner.send(std::make_shared<const message::Message>(std::move(msg)));
  }

  if (apply(o.terminal_persistent, terminal_->state().terminal_persistent)) {
    terminal_service::set_persistent(terminal_->state().terminal_service_id, terminal_->state().terminal_persistent);
  }

  if (is_set(o.show_my_cursor)) co_await input_->show_my_cursor(o.show_my_cursor == BoolOption::Yes);
}

std::optional<message::OptionMessage> Connection::filter_options_for_scope(SessionKind kind,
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

}  // namespace server
