#pragma once

// Session options: the login options a controlling side builds, and how the
// controlled side reads a received `OptionMessage`; session permissions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/session/login.h"
#include "base/session/message_box.h"
#include "message.wyq.h"

namespace base::session {

// The per-peer settings and options the login options are made from.
struct PeerOptionSettings {
  std::string image_quality;                 // "best", "low", "balanced", "custom", ...
  std::vector<int> custom_image_quality;     // the first entry is q
  bool view_only = false;
  bool show_my_cursor = false;
  bool show_remote_cursor = false;
  bool lock_after_session_end = false;
  bool disable_clipboard = false;
  bool enable_file_copy_paste = false;       // "enable-file-copy-paste"
  bool disable_audio = false;
  bool follow_remote_cursor = false;         // "follow-remote-cursor"
  bool follow_remote_window = false;         // "follow-remote-window"
  bool custom_rendezvous_server = false;     // the option "custom-rendezvous-server" is not empty
  bool direct = false;                       // the connection to the peer is known to be direct
  std::optional<message::SupportedDecoding> supported_decoding;
};

// The full login options of a remote-desktop or camera-viewing session. Every
// switch is `Yes` or left `NotSet`; `No` is never sent at login.
message::OptionMessage login_options(const PeerOptionSettings& settings);

// `LoginRequest.option` for a session kind: full options for remote desktop and
// camera viewing, only `terminal_persistent` for a persistent terminal, else absent.
std::optional<message::OptionMessage> login_option_for(SessionKind kind, const PeerOptionSettings& settings,
                                                       bool persistent_terminal);

// The three-state switches of `OptionMessage`.
enum class Switch {
  LockAfterSessionEnd,
  ShowRemoteCursor,
  PrivacyMode,
  BlockInput,
  DisableAudio,
  DisableClipboard,
  EnableFileTransfer,
  DisableKeyboard,
  FollowRemoteCursor,
  FollowRemoteWindow,
  DisableCamera,
  TerminalPersistent,
  ShowMyCursor,
};
inline constexpr size_t kSwitchCount = 13;

// `Yes` -> on, `No` -> off; `NotSet` and unnamed numbers leave the switch alone.
std::optional<bool> switch_state(message::OptionMessage::BoolOption value);

// A picture quality the controlled side is asked to take.
struct PictureQuality {
  message::ImageQuality preset = message::ImageQuality::NotSet;  // Low, Balanced or Best
  std::optional<double> custom_ratio;                            // set instead of a preset
  bool operator==(const PictureQuality&) const = default;
};

// The custom ratio of a `custom_image_quality` value: q * 2 / 100 of bits 8-19,
// clamped to 0.2 .. 40.0; none for 0 or less.
std::optional<double> custom_quality_ratio(int32_t custom_image_quality);

// What a received `OptionMessage` changes, the same for the login and for `Misc`.
struct OptionChanges {
  std::optional<PictureQuality> quality;
  std::optional<int32_t> fps;  // 1 .. 120
  const message::SupportedDecoding* decoding = nullptr;  // into the message read
  std::array<std::optional<bool>, kSwitchCount> switches{};

  std::optional<bool> get(Switch s) const { return switches[size_t(s)]; }
};
OptionChanges read_options(const message::OptionMessage& options);

// A frame rate from `custom_fps` or the `Misc` member `auto_adjust_fps`: 1 .. 120 only.
std::optional<int32_t> frame_rate(int64_t value);

// Blocking the local input needs both the keyboard and the block-input permission.
bool block_input_allowed(bool keyboard_permission, bool block_input_permission);
// The refusal sent for a `block_input` the peer may not ask for.
message::BackNotification block_input_refused(bool on);

// The answer to `show_my_cursor` on a desktop that can't draw the peer's cursor.
message::MessageBox show_my_cursor_unsupported();

// The connection manager's names of the permissions ("keyboard", "clipboard", ...);
// `PrivacyMode` and unnamed numbers have none.
std::optional<std::string_view> permission_name(message::PermissionInfo::Permission permission);
std::optional<message::PermissionInfo::Permission> permission_from_name(std::string_view name);
message::PermissionInfo permission_info(message::PermissionInfo::Permission permission, bool enabled);

}  // namespace base::session
