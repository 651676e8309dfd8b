#include "base/session/options.h"

#include <algorithm>

namespace base::session {

namespace {

using BoolOption = message::OptionMessage::BoolOption;
using Permission = message::PermissionInfo::Permission;

BoolOption yes_if(bool on) { return on ? BoolOption::Yes : BoolOption::NotSet; }

struct PermissionNameEntry {
  Permission permission;
  std::string_view name;
};
constexpr PermissionNameEntry kPermissionNames[] = {
    {Permission::Keyboard, "keyboard"}, {Permission::Clipboard, "clipboard"},
    {Permission::Audio, "audio"},       {Permission::File, "file"},
    {Permission::Restart, "restart"},   {Permission::Recording, "recording"},
    {Permission::BlockInput, "block_input"},
};

}  // namespace

message::OptionMessage login_options(const PeerOptionSettings& s) {
  message::OptionMessage o;
  if (s.image_quality == "best") {
    o.image_quality = message::ImageQuality::Best;
  } else if (s.image_quality == "low") {
    o.image_quality = message::ImageQuality::Low;
  } else if (s.image_quality == "custom") {
    int q = s.custom_image_quality.empty() ? 50 : s.custom_image_quality.front();
    // High qualities only where the servers are the user's own or the path is direct.
    if (q > 100 && !s.custom_rendezvous_server && !s.direct) q = 50;
    // Bits 8-19 carry q; keep it there whatever the stored list holds.
    o.custom_image_quality = int32_t((std::clamp(q, 0, 0xFFF)) << 8);
  }
  if (s.view_only) {
    o.show_remote_cursor = BoolOption::Yes;
    o.disable_keyboard = BoolOption::Yes;
    o.disable_clipboard = BoolOption::Yes;
    o.show_my_cursor = yes_if(s.show_my_cursor);
  } else {
    o.show_remote_cursor = yes_if(s.show_remote_cursor);
    o.lock_after_session_end = yes_if(s.lock_after_session_end);
    o.disable_clipboard = yes_if(s.disable_clipboard);
    o.enable_file_transfer = yes_if(s.enable_file_copy_paste);
  }
  o.disable_audio = yes_if(s.disable_audio);
  o.follow_remote_cursor = yes_if(s.follow_remote_cursor);
  o.follow_remote_window = yes_if(s.follow_remote_window);
  if (s.supported_decoding) o.supported_decoding.set(*s.supported_decoding);
  return o;
}

std::optional<message::OptionMessage> login_option_for(SessionKind kind, const PeerOptionSettings& settings,
                                                       bool persistent_terminal) {
  switch (kind) {
    case SessionKind::RemoteDesktop:
    case SessionKind::ViewCamera:
      return login_options(settings);
    case SessionKind::Terminal:
      if (!persistent_terminal) return std::nullopt;
      {
        message::OptionMessage o;
        o.terminal_persistent = BoolOption::Yes;
        return o;
      }
    case SessionKind::FileTransfer:
    case SessionKind::PortForward:
      break;
  }
  return std::nullopt;
}

std::optional<bool> switch_state(BoolOption value) {
  if (value == BoolOption::Yes) return true;
  if (value == BoolOption::No) return false;
  return std::nullopt;
}

std::optional<double> custom_quality_ratio(int32_t custom_image_quality) {
  if (custom_image_quality <= 0) return std::nullopt;
  const int q = (custom_image_quality >> 8) & 0xFFF;
  return std::clamp(q * 2.0 / 100.0, 0.2, 40.0);
}

std::optional<int32_t> frame_rate(int64_t value) {
  if (value < 1 || value > 120) return std::nullopt;
  return int32_t(value);
}

OptionChanges read_options(const message::OptionMessage& o) {
  OptionChanges c;
  switch (o.image_quality) {
    case message::ImageQuality::Low:
    case message::ImageQuality::Balanced:
    case message::ImageQuality::Best:
      c.quality = PictureQuality{o.image_quality, std::nullopt};
      break;
    case message::ImageQuality::NotSet:
      if (auto ratio = custom_quality_ratio(o.custom_image_quality)) c.quality = PictureQuality{o.image_quality, ratio};
      break;
    default:  // a number the enumeration doesn't name changes nothing
      break;
  }
  c.fps = frame_rate(o.custom_fps);
  if (o.supported_decoding.has()) c.decoding = &o.supported_decoding.get();
  auto put = [&](Switch s, BoolOption v) { c.switches[size_t(s)] = switch_state(v); };
  put(Switch::LockAfterSessionEnd, o.lock_after_session_end);
  put(Switch::ShowRemoteCursor, o.show_remote_cursor);
  put(Switch::PrivacyMode, o.privacy_mode);
  put(Switch::BlockInput, o.block_input);
  put(Switch::DisableAudio, o.disable_audio);
  put(Switch::DisableClipboard, o.disable_clipboard);
  put(Switch::EnableFileTransfer, o.enable_file_transfer);
  put(Switch::DisableKeyboard, o.disable_keyboard);
  put(Switch::FollowRemoteCursor, o.follow_remote_cursor);
  put(Switch::FollowRemoteWindow, o.follow_remote_window);
  put(Switch::DisableCamera, o.disable_camera);
  put(Switch::TerminalPersistent, o.terminal_persistent);
  put(Switch::ShowMyCursor, o.show_my_cursor);
  return c;
}

bool block_input_allowed(bool keyboard_permission, bool block_input_permission) {
  return keyboard_permission && block_input_permission;
}

message::BackNotification block_input_refused(bool on) {
  message::BackNotification n;
  n.details = "No permission";
  n.set_block_input_state(on ? message::BackNotification::BlockInputState::BlkOnFailed
                             : message::BackNotification::BlockInputState::BlkOffFailed);
  return n;
}

message::MessageBox show_my_cursor_unsupported() {
  message::MessageBox box;
  box.msgtype = "nook-nocancel-hasclose";
  box.title = "Show my cursor";
  box.text = "This feature is not supported on native Wayland, please install XWayland or switch to X11.";
  return box;
}

std::optional<std::string_view> permission_name(Permission permission) {
  for (const auto& e : kPermissionNames)
    if (e.permission == permission) return e.name;
  return std::nullopt;
}

std::optional<Permission> permission_from_name(std::string_view name) {
  for (const auto& e : kPermissionNames)
    if (e.name == name) return e.permission;
  return std::nullopt;
}

message::PermissionInfo permission_info(Permission permission, bool enabled) {
  message::PermissionInfo info;
  info.permission = permission;
  info.enabled = enabled;
  return info;
}

}  // namespace base::session
