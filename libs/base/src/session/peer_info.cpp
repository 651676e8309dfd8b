#include "base/session/peer_info.h"

#include <nlohmann/json.hpp>

namespace base::session {

std::string platform_additions(bool is_wayland) {
  // Written by hand: the key order and the compact form are part of the protocol.
  return is_wayland ? R"({"is_wayland":true,"pellam":true,"support_view_camera":true})"
                    : R"({"pellam":true,"support_view_camera":true})";
}

PlatformAdditions read_platform_additions(std::string_view text) {
  PlatformAdditions out;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return out;
  auto boolean = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
  };
  out.support_view_camera = boolean("support_view_camera");
  out.is_installed = boolean("is_installed");
  if (auto it = json.find("idd_impl"); it != json.end() && it->is_string()) out.idd_impl = it->get<std::string>();
  return out;
}

bool display_index_valid(int64_t index, size_t sources) { return index >= 0 && uint64_t(index) < sources; }

int32_t start_display(const message::PeerInfo& info) {
  return display_index_valid(info.current_display, info.displays.size()) ? info.current_display : 0;
}

std::optional<MsgBox> peer_info_refusal(const message::PeerInfo& info, SessionKind kind) {
  switch (kind) {
    case SessionKind::RemoteDesktop:
      if (info.displays.empty()) return MsgBox{"error", "Error", "No displays"};
      break;
    case SessionKind::ViewCamera:
      if (info.displays.empty()) return MsgBox{"error", "Error", "No cameras"};
      break;
    case SessionKind::FileTransfer:
      if (info.username.empty() && (!info.windows_sessions.has() || info.windows_sessions->sessions.empty()))
        return MsgBox{"error", "Error", "No active console user logged on, please connect and logon first."};
      break;
    case SessionKind::PortForward:
    case SessionKind::Terminal:
      break;
  }
  return std::nullopt;
}

}  // namespace base::session
