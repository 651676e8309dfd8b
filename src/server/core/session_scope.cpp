// Session scopes: the login fingerprint, the per-message check, the option filters,
// the violation alarm and the terminal-service owner check.

#include "server/core/session_scope.h"

#include <sodium.h>

#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
constexpr std::string_view kAuthTypeViolation = "session.auth_type";
constexpr std::string_view kLoginOptionError = "login.option";

using Msg = message::Message;
using MsgCase = message::Message::UnionCase;
using MiscCase = message::Misc::UnionCase;
using BoolOption = message::OptionMessage::BoolOption;
using message::ImageQuality;

class ScopeHasher {
 public:
  ScopeHasher() { crypto_hash_sha256_init(&state_); }
  // Every item is its length (u64 LE) followed by its bytes.
  void item(const void* data, size_t size) {
    uint8_t len[8];
    uint64_t n = size;
    for (auto& b : len) {
      b = static_cast<uint8_t>(n);
      n >>= 8;
    }
    crypto_hash_sha256_update(&state_, len, sizeof len);
    if (size) crypto_hash_sha256_update(&state_, static_cast<const uint8_t*>(data), size);
  }
  void text(std::string_view s) { item(s.data(), s.size()); }
  void flag(bool v) {
    const uint8_t b = v ? 1 : 0;
    item(&b, 1);
  }
  void i32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                          static_cast<uint8_t>(u >> 24)};
    item(b, 4);
  }
  LoginScope finish() {
    LoginScope out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_;
};

bool is_set(BoolOption v) { return v != BoolOption::NotSet; }
bool is_no_or_yes(BoolOption v) { return v == BoolOption::No || v == BoolOption::Yes; }

// Fields other than supported_decoding, image_quality, the two numbers and disable_audio.
bool any_camera_forbidden(const message::OptionMessage& o) {
  for (BoolOption v : {o.lock_after_session_end, o.show_remote_cursor, o.privacy_mode, o.block_input,
                       o.disable_clipboard, o.enable_file_transfer, o.disable_keyboard, o.follow_remote_cursor,
                       o.follow_remote_window, o.disable_camera, o.terminal_persistent, o.show_my_cursor}) {
    if (is_set(v)) return true;
  }
  return false;
}

// An option message that only announces the decoders: harmless in every session.
bool is_decoding_only(const message::OptionMessage& o) {
  return o.supported_decoding.has() && !any_camera_forbidden(o) && o.image_quality == ImageQuality::NotSet &&
         o.custom_image_quality == 0 && !is_set(o.disable_audio) && o.custom_fps == 0;
}

bool is_scope_neutral_misc(const message::Misc& misc) {
  switch (misc.union_case()) {
    case MiscCase::kRefreshVideo:
    case MiscCase::kRefreshVideoDisplay:
      return true;
    case MiscCase::kOption:
      return is_decoding_only(misc.option());
    default:
      return false;
  }
}

std::string_view misc_kind_name(const message::Misc& misc) {
  switch (misc.union_case()) {
    case MiscCase::kNone: return "misc.empty";
    case MiscCase::kChatMessage: return "misc.chat_message";
    case MiscCase::kSwitchDisplay: return "misc.switch_display";
    case MiscCase::kOption: return "misc.option";
    case MiscCase::kAudioFormat: return "misc.audio_format";
    case MiscCase::kSwitchSidesRequest: return "misc.switch_sides_request";
    case MiscCase::kChangeResolution: return "misc.change_resolution";
    case MiscCase::kClientRecordStatus: return "misc.client_record_status";
    case MiscCase::kCaptureDisplays: return "misc.capture_displays";
    case MiscCase::kToggleVirtualDisplay: return "misc.toggle_virtual_display";
    case MiscCase::kTogglePrivacyMode: return "misc.toggle_privacy_mode";
    case MiscCase::kSelectedSid: return "misc.selected_sid";
    case MiscCase::kChangeDisplayResolution: return "misc.change_display_resolution";
    case MiscCase::kMessageQuery: return "misc.message_query";
    case MiscCase::kFollowCurrentDisplay: return "misc.follow_current_display";
    default: return "misc.other";
  }
}

bool always_allowed(const Msg& m) {
  switch (m.union_case()) {
    case MsgCase::kTestDelay:
    case MsgCase::kLoginRequest:
      return true;
    case MsgCase::kMisc:
      return m.misc().has_close_reason();
    default:
      return false;
  }
}

bool is_clipboard(MsgCase c) { return c == MsgCase::kClipboard || c == MsgCase::kMultiClipboards; }

bool allowed_in_file_transfer(const Msg& m) {
  const auto c = m.union_case();
  if (c == MsgCase::kMisc) return is_scope_neutral_misc(m.misc());
  return is_clipboard(c) || c == MsgCase::kFileAction || c == MsgCase::kFileResponse;
}

bool allowed_in_port_forward(const Msg& m) {
  const auto c = m.union_case();
  if (c == MsgCase::kMisc) return is_scope_neutral_misc(m.misc());
  return c == MsgCase::kPortForwardChannel;
}

bool allowed_in_view_camera(const Msg& m) {
  switch (m.union_case()) {
    case MsgCase::kClipboard:
    case MsgCase::kMultiClipboards:
    case MsgCase::kMouseEvent:
    case MsgCase::kAudioFrame:
    case MsgCase::kKeyEvent:
    case MsgCase::kVoiceCallRequest:
    case MsgCase::kVoiceCallResponse:
    case MsgCase::kPointerDeviceEvent:
    case MsgCase::kScreenshotRequest:
      return true;
    case MsgCase::kMisc:
      break;
    default:
      return false;
  }
  const auto& misc = m.misc();
  switch (misc.union_case()) {
    case MiscCase::kChatMessage:
    case MiscCase::kSwitchDisplay:
    case MiscCase::kAudioFormat:
    case MiscCase::kRefreshVideo:
    case MiscCase::kVideoReceived:
    case MiscCase::kChangeResolution:
    case MiscCase::kClientRecordStatus:
    case MiscCase::kCaptureDisplays:
    case MiscCase::kRefreshVideoDisplay:
    case MiscCase::kToggleVirtualDisplay:
    case MiscCase::kTogglePrivacyMode:
    case MiscCase::kChangeDisplayResolution:
    case MiscCase::kMessageQuery:
      return true;
    case MiscCase::kOption:
      return !camera_scope_options(misc.option()).error;
    default:
      return false;
  }
}

bool allowed_in_terminal(const Msg& m) {
  const auto c = m.union_case();
  if (c == MsgCase::kMisc) {
    const auto& misc = m.misc();
    if (is_scope_neutral_misc(misc)) return true;
    if (misc.has_chat_message()) return true;
    if (misc.has_option()) return !terminal_scope_options(misc.option()).error;
    return false;
  }
  return is_clipboard(c) || c == MsgCase::kTerminalAction;
}

}  // namespace

std::string_view session_kind_text(SessionKind kind) {
  switch (kind) {
    case SessionKind::Remote: return "remote";
    case SessionKind::FileTransfer: return "file_transfer";
    case SessionKind::PortForward: return "port_forward";
    case SessionKind::ViewCamera: return "view_camera";
    case SessionKind::Terminal: return "terminal";
    case SessionKind::Unknown: break;
  }
  return "unknown";
}

SessionKind session_kind_from_byte(uint8_t login_kind) {
  switch (SessionKind(login_kind)) {
    case SessionKind::Remote:
    case SessionKind::FileTransfer:
    case SessionKind::PortForward:
    case SessionKind::ViewCamera:
    case SessionKind::Terminal:
      return SessionKind(login_kind);
    case SessionKind::Unknown:
      break;
  }
  return SessionKind::Unknown;
}

SessionKind login_session_kind(const message::LoginRequest& request) {
  using C = message::LoginRequest::UnionCase;
  switch (request.union_case()) {
    case C::kFileTransfer: return SessionKind::FileTransfer;
    case C::kPortForward: return SessionKind::PortForward;
    case C::kViewCamera: return SessionKind::ViewCamera;
    case C::kTerminal: return SessionKind::Terminal;
    case C::kNone: break;
  }
  return SessionKind::Remote;
}

std::string_view login_kind_name(const message::LoginRequest& request) {
  return session_kind_text(login_session_kind(request));
}

LoginScope classify_login_scope(const message::LoginRequest& request) {
  ScopeHasher h;
  h.text(request.my_id);
  h.text(login_kind_name(request));
  using C = message::LoginRequest::UnionCase;
  switch (request.union_case()) {
    case C::kFileTransfer:
      h.text(request.file_transfer().dir);
      h.flag(request.file_transfer().show_hidden);
      break;
    case C::kPortForward:
      h.text(request.port_forward().host);
      h.i32(request.port_forward().port);
      h.flag(request.port_forward().multiplex);
      break;
    case C::kTerminal:
      h.text(request.terminal().service_id);
      break;
    case C::kViewCamera:
    case C::kNone:
      break;
  }
  return h.finish();
}

std::string message_kind_name(const message::Message& m) {
  switch (m.union_case()) {
    case MsgCase::kNone: return "empty";
    case MsgCase::kMouseEvent: return "mouse_event";
    case MsgCase::kAudioFrame: return "audio_frame";
    case MsgCase::kKeyEvent: return "key_event";
    case MsgCase::kClipboard: return "clipboard";
    case MsgCase::kFileAction: return "file_action";
    case MsgCase::kFileResponse: return "file_response";
    case MsgCase::kVoiceCallRequest: return "voice_call_request";
    case MsgCase::kVoiceCallResponse: return "voice_call_response";
    case MsgCase::kPointerDeviceEvent: return "pointer_device_event";
    case MsgCase::kMultiClipboards: return "multi_clipboards";
    case MsgCase::kScreenshotRequest: return "screenshot_request";
    case MsgCase::kScreenshotResponse: return "screenshot_response";
    case MsgCase::kTerminalAction: return "terminal_action";
    case MsgCase::kTerminalResponse: return "terminal_response";
    case MsgCase::kPortForwardChannel: return "port_forward_channel";
    case MsgCase::kOsLogin: return "os_login";
    case MsgCase::kMisc: return std::string(misc_kind_name(m.misc()));
    default: return "message.other";
  }
}

std::optional<std::string> message_scope_violation(SessionKind session_kind, const message::Message& m) {
  if (always_allowed(m)) return std::nullopt;
  bool allowed = false;
  switch (session_kind) {
    case SessionKind::Unknown: return std::string(kAuthTypeViolation);
    case SessionKind::Remote: allowed = true; break;
    case SessionKind::FileTransfer: allowed = allowed_in_file_transfer(m); break;
    case SessionKind::PortForward: allowed = allowed_in_port_forward(m); break;
    case SessionKind::ViewCamera: allowed = allowed_in_view_camera(m); break;
    case SessionKind::Terminal: allowed = allowed_in_terminal(m); break;
  }
  if (allowed) return std::nullopt;
  return message_kind_name(m);
}

ScopedOptions camera_scope_options(const message::OptionMessage& o) {
  ScopedOptions out;
  auto& r = out.reduced;
  switch (o.image_quality) {
    case ImageQuality::Low:
    case ImageQuality::Balanced:
    case ImageQuality::Best:
      r.image_quality = o.image_quality;
      break;
    default:
      break;
  }
  r.custom_image_quality = o.custom_image_quality > 0 ? o.custom_image_quality : 0;
  r.custom_fps = o.custom_fps > 0 ? o.custom_fps : 0;
  if (is_no_or_yes(o.disable_audio)) r.disable_audio = o.disable_audio;
  r.supported_decoding = o.supported_decoding;
  out.has_any = is_set(r.disable_audio) || r.supported_decoding.has() || r.image_quality != ImageQuality::NotSet ||
                r.custom_fps > 0 || r.custom_image_quality > 0;
  if (any_camera_forbidden(o)) out.error = std::string(kLoginOptionError);
  return out;
}

ScopedOptions terminal_scope_options(const message::OptionMessage& o) {
  ScopedOptions out;
  if (is_no_or_yes(o.terminal_persistent)) out.reduced.terminal_persistent = o.terminal_persistent;
  out.has_any = is_set(out.reduced.terminal_persistent);
  message::OptionMessage others = o;
  others.terminal_persistent = BoolOption::NotSet;
  const bool other_set = others.supported_decoding.has() || any_camera_forbidden(others) ||
                         others.image_quality != ImageQuality::NotSet || others.custom_image_quality != 0 ||
                         is_set(others.disable_audio) || others.custom_fps != 0;
  const bool bad_value = is_set(o.terminal_persistent) && !is_no_or_yes(o.terminal_persistent);
  if (other_set || bad_value) out.error = std::string(kLoginOptionError);
  return out;
}

nlohmann::json scope_violation_alarm_info(std::string_view peer_id, std::string_view peer_name, std::string_view ip,
                                          SessionKind session_kind, std::string_view kind_name) {
  return nlohmann::json{{"id", peer_id},
                        {"name", peer_name},
                        {"ip", ip},
                        {"conn_type", session_kind_text(session_kind)},
                        {"message", kind_name}};
}

TerminalUserCheck check_terminal_service_user(SessionKind session_kind, bool& checked, std::string_view service_id,
                                              std::string_view ip, ConnId conn_id,
                                              const TerminalServiceIsUser& service_is_user) {
  if (session_kind != SessionKind::Terminal || checked) return TerminalUserCheck::Continue;
  checked = true;
  const auto is_user = service_is_user ? service_is_user(service_id) : std::nullopt;
  if (!is_user || !*is_user) return TerminalUserCheck::Continue;
  WLOG_ERROR(
      "Terminal service user mismatch: ip={} conn_id={} service_is_user={} has_service_token={}. The service ID may "
      "have been manually changed in the configuration, causing validation to fail.",
      ip, conn_id, *is_user, false);
  return TerminalUserCheck::EndSession;
}

}  // namespace server
