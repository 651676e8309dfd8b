#include "base/session/misc.h"

#include "wyq_common/log.h"
#include "wyq_common/socket_helpers.h"

namespace base::session {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

using Case = message::Misc::UnionCase;
using Blk = message::BackNotification::BlockInputState;
using Prv = message::BackNotification::PrivacyModeState;

std::string or_default(const std::string& details, std::string_view fallback) {
  return details.empty() ? std::string(fallback) : details;
}

}  // namespace

std::optional<MsgBox> misc_box(const message::Misc& misc) {
  switch (misc.union_case()) {
    case Case::kCloseReason:
      return MsgBox{"error", "Connection Error", misc.close_reason()};
    case Case::kUac:
      if (misc.uac()) return MsgBox{"custom-uac-nocancel", "Prompt", "Please wait for confirmation of UAC..."};
      break;
    case Case::kForegroundWindowElevated:
      if (misc.foreground_window_elevated())
        return MsgBox{"custom-elevated-foreground-nocancel", "Prompt", "elevated_foreground_window_tip"};
      break;
    case Case::kElevationResponse:
      if (misc.elevation_response().empty()) return MsgBox{"wait-uac", "", ""};
      return MsgBox{"elevation-error", "Elevation Error", misc.elevation_response()};
    case Case::kPortableServiceRunning:
      if (misc.portable_service_running()) return MsgBox{"custom-nocancel-success", "Successful", "Elevate successfully"};
      break;
    default:
      break;
  }
  return std::nullopt;
}

MsgBox restarting_box() { return {"restarting", "Restarting remote device", "Connection in progress. Please wait."}; }

BackNotificationEffect back_notification_effect(const message::BackNotification& n) {
  BackNotificationEffect e;
  const std::string& details = n.details;
  if (n.has_block_input_state()) {
    switch (n.block_input_state()) {
      case Blk::BlkOnFailed: e.box = MsgBox{"custom-error", "Block user input", or_default(details, "Failed")}; break;
      case Blk::BlkOffFailed: e.box = MsgBox{"custom-error", "Unblock user input", or_default(details, "Failed")}; break;
      default: break;  // the successes show nothing; unknown states do nothing
    }
    return e;
  }
  if (!n.has_privacy_mode_state()) return e;
  auto privacy = [&](std::string type, std::string text, std::optional<bool> toggle) {
    e.box = MsgBox{std::move(type), "Privacy mode", std::move(text)};
    e.privacy_mode = toggle;
  };
  switch (n.privacy_mode_state()) {
    case Prv::PrvOnByOther:
      e.box = MsgBox{"error", "Connecting...", "Someone turns on privacy mode, exit"};
      e.end_session = true;
      break;
    case Prv::PrvNotSupported: privacy("custom-error", "Unsupported", false); break;
    case Prv::PrvOnSucceeded:
      privacy("custom-nocancel", "Enter privacy mode", true);
      e.privacy_impl_key = n.impl_key.empty() ? std::string(kDefaultPrivacyImplKey) : n.impl_key;
      break;
    case Prv::PrvOnFailedDenied: privacy("custom-error", "Peer denied", false); break;
    case Prv::PrvOnFailedPlugin:
    case Prv::PrvOnFailed: privacy("custom-error", or_default(details, "Failed"), false); break;
    case Prv::PrvOffSucceeded: privacy("custom-nocancel", "Exit privacy mode", false); break;
    case Prv::PrvOffByPeer: privacy("custom-error", "Peer exit", false); break;
    case Prv::PrvOffFailed: privacy("custom-error", or_default(details, "Failed to turn off"), std::nullopt); break;
    case Prv::PrvOffUnknown: privacy("custom-error", "Turned off", false); break;
    default: break;
  }
  return e;
}

std::optional<std::string_view> message_box_link(std::string_view link) {
  // The process-wide table; its entries live as long as the process.
  const auto& links = wyq_common::HELP_LINKS();
  if (auto it = links.find(link); it != links.end()) return std::string_view(it->second);
  WLOG_WARN("Message box ignore link {} for security", link);
  return std::nullopt;
}

bool is_password_prompt(std::string_view msgtype) { return msgtype.ends_with("input-password"); }

}  // namespace base::session
