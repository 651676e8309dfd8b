#pragma once

// The controlling side's reading of `Misc`, `BackNotification` and `MessageBox`:
// which box each shows and what it changes in the peer's saved settings.

#include <optional>
#include <string>
#include <string_view>

#include "base/session/message_box.h"
#include "message.wyq.h"

namespace base::session {

// The box a scalar `Misc` member shows on the controlling side: `close_reason`,
// `uac`, `foreground_window_elevated`, `elevation_response`, `portable_service_running`.
// None for other members and for the state members holding false.
std::optional<MsgBox> misc_box(const message::Misc& misc);

// Shown in place of a lost connection for a while after `restart_remote_device`.
MsgBox restarting_box();
inline constexpr int64_t kRestartingBoxSeconds = 300;

// What a `BackNotification` does on the controlling side.
struct BackNotificationEffect {
  std::optional<MsgBox> box;
  std::optional<bool> privacy_mode;           // new saved "privacy-mode" toggle
  std::optional<std::string> privacy_impl_key;  // new "privacy-mode-impl-key"
  bool end_session = false;
  bool operator==(const BackNotificationEffect&) const = default;
};
BackNotificationEffect back_notification_effect(const message::BackNotification& notice);

inline constexpr std::string_view kDefaultPrivacyImplKey = "privacy_mode_impl_mag";

// The documentation page of a message box's link, or none; anything else, the
// empty link included, is dropped with the warning "Message box ignore link {} for security".
std::optional<std::string_view> message_box_link(std::string_view link);

// A box type ending in "input-password" is a password prompt.
bool is_password_prompt(std::string_view msgtype);

}  // namespace base::session
