#pragma once

// What the session loop keeps of the peer after login, the gates that refuse
// session kinds the peer cannot serve, and the recording state kept in step
// with the peer's permission.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/session/session.h"
#include "message.wyq.h"

namespace client::session {

// Peer facts of one loop; each PeerInfo overwrites them as `note_peer_info` says.
struct PeerFacts {
  std::string platform;
  bool terminal_supported = false;
  bool is_installed = false;
  std::string idd_impl;
  bool camera_supported = false;
};

// A `platform_additions` text that is not a JSON object leaves the additions alone.
void note_peer_info(PeerFacts& facts, const message::PeerInfo& pi);

// False after an error box when the peer cannot show its camera.
bool check_view_camera_support(const Session& session, const PeerFacts& facts, std::string_view peer_version,
                               std::string_view peer_platform);
// False after an error box when the peer has no terminal.
bool check_terminal_support(const Session& session, const PeerFacts& facts, std::string_view peer_version);
// The gates of the session's kind: camera view, then terminal; other kinds pass.
bool check_feature_gates(const Session& session, const PeerFacts& facts, const message::PeerInfo& pi);

// The permissions a PermissionInfo may name; 1 and unknown numbers give none.
std::optional<message::PermissionInfo::Permission> permission_from_i32(int32_t value);

// Clears the recording wish when recording is not allowed, and returns the
// effective state when it differs from `last_reported` (which it updates).
std::optional<bool> recording_state_change(const client::SharedSessionConfig& cfg, bool& last_reported);

// The clipboard listener's change counter: an initial clipboard read that
// started before the latest change is stale.
uint64_t clipboard_listener_sequence();
void advance_clipboard_listener_sequence();

}  // namespace client::session
