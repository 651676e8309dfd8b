#pragma once

// What a connection shows its peer: cameras or monitors, the display it watches,
// the display list it was told, the codecs and how the remote pointer is followed.

#include <cstdint>
#include <optional>
#include <vector>

#include "message.wyq.h"

namespace server {

struct DisplayState {
  // A camera view watches the cameras; every other session, the monitors.
  bool view_camera = false;
  int32_t current_display = 0;
  bool displays_ok = false;  // the login response carried the display list
  // The display list the peer was last given: a PeerInfo repeating it draws nothing afresh.
  std::optional<std::vector<message::DisplayInfo>> displays_told;
  std::optional<message::SupportedEncoding> supported_encoding;
  // The peer releases each frame with `video_received` instead of on its send.
  bool video_ack_required = false;
  bool show_remote_cursor = false, follow_remote_cursor = false, follow_remote_window = false;
};

}  // namespace server
