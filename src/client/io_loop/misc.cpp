// The peer's control messages: chat, displays, permissions, notifications,
// elevation prompts and switching sides back.

#include <string>
#include <utility>

#include "base/wire/debug.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/state.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";
constexpr std::string_view kDefaultPrivacyImpl = "privacy_mode_impl_mag";

std::string or_default(const std::string& details, std::string_view fallback) {
  return details.empty() ? std::string(fallback) : details;
}

// The key under which a viewer knows a box: type, title, text and link joined by "-".
std::string box_key(std::string_view type, std::string_view title, std::string_view text) {
  return std::string(type) + "-" + std::string(title) + "-" + std::string(text) + "-";
}

struct Box {
  std::string_view type, title, text;
};
}  // namespace

bool IoLoop::is_announced_display(int32_t display) const {
  return session_.config()->read([&](const SessionConfig& c) {
    return c.peer_info && display >= 0 && static_cast<size_t>(display) < c.peer_info->displays.size();
  });
}

void IoLoop::handle_permission(const message::PermissionInfo& info) {
  using P = message::PermissionInfo_Permission;
  WLOG_INFO("Change permission {} -> {}", static_cast<int32_t>(info.permission), info.enabled);
  switch (info.permission) {
    case P::Keyboard:
      session_.set_peer_allows_keyboard(info.enabled);
      break;
    case P::Clipboard:
      session_.set_peer_allows_clipboard(info.enabled);
      break;
    case P::File:
      session_.set_peer_allows_file_transfer(info.enabled);
      break;
    case P::Recording:
      session_.config()->write([&](SessionConfig& c) {
        c.recording_allowed = info.enabled;
        return 0;
      });
      update_recording();
      break;
    default:
      // Audio, restart, input blocking and privacy mode only log; other numbers are not permissions.
      break;
  }
}

bool IoLoop::handle_back_notification(const message::BackNotification& n) {
  using B = message::BackNotification_BlockInputState;
  using Prv = message::BackNotification_PrivacyModeState;
  if (n.has_block_input_state()) {
    switch (n.block_input_state()) {
      case B::BlkOnFailed:
        session_.msgbox("custom-error", "Block user input", or_default(n.details, "Failed"));
        break;
      case B::BlkOffFailed:
        session_.msgbox("custom-error", "Unblock user input", or_default(n.details, "Failed"));
        break;
      default:
        break;
    }
    return true;
  }
  if (!n.has_privacy_mode_state()) return true;
  std::optional<bool> privacy;  // the stored value afterwards; none: unchanged
  std::string impl_key;
  switch (n.privacy_mode_state()) {
    case Prv::PrvOnByOther:
      session_.msgbox("error", "Connecting...", "Someone turns on privacy mode, exit");
      return false;
    case Prv::PrvNotSupported:
      session_.msgbox("custom-error", "Privacy mode", "Unsupported");
      privacy = false;
      break;
    case Prv::PrvOnSucceeded:
      session_.msgbox("custom-nocancel", "Privacy mode", "Enter privacy mode");
      privacy = true;
      impl_key = n.impl_key.empty() ? std::string(kDefaultPrivacyImpl) : n.impl_key;
      break;
    case Prv::PrvOnFailedDenied:
      session_.msgbox("custom-error", "Privacy mode", "Peer denied");
      privacy = false;
      break;
    case Prv::PrvOnFailedPlugin:
    case Prv::PrvOnFailed:
      session_.msgbox("custom-error", "Privacy mode", or_default(n.details, "Failed"));
      privacy = false;
      break;
    case Prv::PrvOffSucceeded:
      session_.msgbox("custom-nocancel", "Privacy mode", "Exit privacy mode");
      privacy = false;
      break;
    case Prv::PrvOffByPeer:
      session_.msgbox("custom-error", "Privacy mode", "Peer exit");
      privacy = false;
      break;
    case Prv::PrvOffFailed:
      session_.msgbox("custom-error", "Privacy mode", or_default(n.details, "Failed to turn off"));
      break;
    case Prv::PrvOffUnknown:
      session_.msgbox("custom-error", "Privacy mode", "Turned off");
      privacy = false;
      break;
    default:
      break;
  }
  if (!privacy) return true;
  // A failed load gives the default record, which is then changed and stored.
  session_.config()->write([&](SessionConfig& c) {
    c.update_peer_config([&](wyq_common::config::PeerConfig& fresh) {
      fresh.privacy_mode = *privacy;
      if (!impl_key.empty()) fresh.options["privacy-mode-impl-key"] = impl_key;
    });
    return 0;
  });
  return true;
}

bool IoLoop::handle_misc(const message::Misc& misc) {
  using M = message::Misc::UnionCase;
  switch (misc.union_case()) {
    case M::kChatMessage:
      session_.ui().show_chat_message(misc.chat_message().text);
      return true;
    case M::kSwitchDisplay: {
      const auto& sd = misc.switch_display();
      // A display the peer never announced has no place in this view.
      if (!is_announced_display(sd.display)) {
        WLOG_WARN("Switch to unannounced display {} ignored", sd.display);
        return true;
      }
      session_.handle_switch_display(sd);
      if (auto it = state_->decoder_entries.find(sd.display); it != state_->decoder_entries.end() && it->second.tx)
        (void)it->second.tx->push(media::MediaData{media::MediaData::Reset{}});
      return true;
    }
    case M::kPermissionInfo:
      handle_permission(misc.permission_info());
      return true;
    case M::kAudioFormat:
      if (state_->audio_sender)
        (void)state_->audio_sender->push(media::MediaData{media::MediaData::AudioFormat{misc.audio_format()}});
      return true;
    case M::kCloseReason:
      state_->close_reason_exchanged = true;
      session_.msgbox("error", "Connection Error", misc.close_reason());
      return false;
    case M::kBackNotification:
      return handle_back_notification(misc.back_notification());
    case M::kUac:
    case M::kForegroundWindowElevated: {
      const bool uac = misc.union_case() == M::kUac;
      const Box box = uac ? Box{"custom-uac-nocancel", "Prompt", "Please wait for confirmation of UAC..."}
                          : Box{"custom-elevated-foreground-nocancel", "Prompt", "elevated_foreground_window_tip"};
      const bool on = uac ? misc.uac() : misc.foreground_window_elevated();
      if (on && session_.peer_allows_keyboard()) {
        session_.msgbox(box.type, box.title, box.text);
      } else {
        session_.ui().withdraw_msgbox(box_key(box.type, box.title, box.text));
      }
      return true;
    }
    case M::kElevationResponse:
      if (misc.elevation_response().empty()) {
        session_.msgbox("wait-uac", "", "");
      } else {
        session_.msgbox("elevation-error", "Elevation Error", misc.elevation_response());
      }
      return true;
    case M::kPortableServiceRunning:
      if (misc.portable_service_running() && state_->elevation_requested)
        session_.msgbox("custom-nocancel-success", "Successful", "Elevate successfully");
      return true;
    case M::kSwitchBack: {
      const auto [was_switched, id] = session_.config()->write(
          [](SessionConfig& c) { return std::pair(std::exchange(c.switch_confirmed, false), c.id); });
      if (was_switched) {
        session_.ui().notify_switched_back(id);
      } else {
        WLOG_WARN("Ignored unsolicited SwitchBack from {}", id);
      }
      return true;
    }
    case M::kSupportedEncoding:
      WLOG_INFO("update supported encoding:{}", base::wire::debug_text(misc.supported_encoding()));
      session_.config()->write([&](SessionConfig& c) {
        c.supported_encoding = misc.supported_encoding();
        return 0;
      });
      return true;
    default:
      return true;
  }
}

}  // namespace client::io_loop
