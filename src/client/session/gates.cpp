#include "client/session/gates.h"

#include <nlohmann/json.hpp>

#include "clipboard/clipboard_listener.h"
#include "wyq_common/version.h"

namespace client::session {
namespace {
std::atomic<uint64_t> g_clipboard_sequence{0};
}  // namespace

void note_peer_info(PeerFacts& facts, const message::PeerInfo& pi) {
  facts.platform = pi.platform;
  if (pi.features.has()) facts.terminal_supported = pi.features->terminal;
  auto additions = nlohmann::json::parse(pi.platform_additions, nullptr, false);
  if (!additions.is_object()) return;
  auto flag = [&](const char* key) {
    auto it = additions.find(key);
    return it != additions.end() && it->is_boolean() && it->get<bool>();
  };
  facts.is_installed = flag("is_installed");
  auto idd = additions.find("idd_impl");
  facts.idd_impl = idd != additions.end() && idd->is_string() ? idd->get<std::string>() : std::string();
  facts.camera_supported = flag("support_view_camera");
}

bool check_view_camera_support(const Session& session, const PeerFacts& facts, std::string_view peer_version,
                               std::string_view peer_platform) {
  if (facts.camera_supported) return true;
  const bool new_enough = wyq_common::version_to_number(peer_version) >= wyq_common::version_to_number("1.3.9");
  if (new_enough || (peer_platform != "Linux" && peer_platform != "Windows")) {
    session.msgbox("error", "Error", "view_camera_unsupported_tip");
  } else {
    session.msgbox("error", "Download new version", "upgrade_remote_tarnovel_client_to_{1.3.9}_tip");
  }
  return false;
}

bool check_terminal_support(const Session& session, const PeerFacts& facts, std::string_view peer_version) {
  if (facts.terminal_supported) return true;
  if (wyq_common::version_to_number(peer_version) < wyq_common::version_to_number("1.4.1")) {
    session.msgbox("error", "Remote terminal not supported",
                   "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher.");
  } else {
    session.msgbox("error", "Error", "Remote terminal is not supported by the remote side");
  }
  return false;
}

bool check_feature_gates(const Session& session, const PeerFacts& facts, const message::PeerInfo& pi) {
  const auto kind = session.config()->read([](const client::SessionConfig& c) { return c.conn_type; });
  if (kind == client::ConnType::ViewCamera && !check_view_camera_support(session, facts, pi.version, pi.platform)) {
    return false;
  }
  if (kind == client::ConnType::Terminal && !check_terminal_support(session, facts, pi.version)) return false;
  return true;
}

std::optional<message::PermissionInfo::Permission> permission_from_i32(int32_t value) {
  using P = message::PermissionInfo::Permission;
  switch (value) {
    case 0: return P::Keyboard;
    case 2: return P::Clipboard;
    case 3: return P::Audio;
    case 4: return P::File;
    case 5: return P::Restart;
    case 6: return P::Recording;
    case 7: return P::BlockInput;
    case 8: return P::PrivacyMode;
    default: return std::nullopt;
  }
}

std::optional<bool> recording_state_change(const client::SharedSessionConfig& cfg, bool& last_reported) {
  // Read, then write only when the wish must go: the two locks are never held together.
  const bool allowed = cfg->read([](const client::SessionConfig& c) { return c.recording_allowed; });
  if (!allowed) {
    cfg->write([](client::SessionConfig& c) {
      c.recording_requested = false;
      return 0;
    });
  }
  const bool active =
      cfg->read([](const client::SessionConfig& c) { return c.recording_requested && c.recording_allowed; });
  if (active == last_reported) return std::nullopt;
  last_reported = active;
  return active;
}

uint64_t clipboard_listener_sequence() {
  return g_clipboard_sequence.load(std::memory_order_relaxed) + clipboard::clipboard_change_count();
}
void advance_clipboard_listener_sequence() { g_clipboard_sequence.fetch_add(1, std::memory_order_relaxed); }

}  // namespace client::session
