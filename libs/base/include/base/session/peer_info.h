#pragma once

// What both sides make of `PeerInfo`: the JSON of further facts, and the checks
// the controlling side applies before it starts showing the session.

#include <optional>
#include <string>
#include <string_view>

#include "base/session/login.h"
#include "base/session/message_box.h"
#include "message.wyq.h"

namespace base::session {

// Controlled side: {"pellam":true,"support_view_camera":true}, with "is_wayland"
// first under Wayland (compact, keys in byte order).
std::string platform_additions(bool is_wayland);

// Controlling side: the facts it reads; missing keys, values of another JSON type
// and text that is not a JSON object read as false or empty.
struct PlatformAdditions {
  bool support_view_camera = false;
  bool is_installed = false;
  std::string idd_impl;
  bool operator==(const PlatformAdditions&) const = default;
};
PlatformAdditions read_platform_additions(std::string_view text);

// A display index is valid when not negative and below the number of sources.
bool display_index_valid(int64_t index, size_t sources);

// `current_display`, replaced by 0 when it is not below the number of displays.
int32_t start_display(const message::PeerInfo& info);

// The box that ends the session start, or none: no displays (no cameras in a
// camera-viewing session), or no console user in a file-transfer session.
std::optional<MsgBox> peer_info_refusal(const message::PeerInfo& info, SessionKind kind);

}  // namespace base::session
