#pragma once

// What a connection needs of the server's Wayland capture: the remote-desktop
// portal session that the capture opened (its input is injected through it), the
// display information the capture answers, and the screen-selection cache. The
// capture fills these when it exists; until then they stay empty.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace server::wayland {

// One capture stream of the portal session: its size comes first.
struct PortalStream {
  uint64_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  uint64_t node_id = 0;
};
struct PortalSession {
  std::shared_ptr<void> connection;  // the session bus connection, shared with the capture
  std::string session_handle;
  std::vector<PortalStream> streams;
};
struct PortalSessionSlot {
  std::mutex mu;
  std::optional<PortalSession> session;
};
// The remote-desktop portal session of the screen capture.
PortalSessionSlot& portal_session();

struct RecordedSizeSlot {
  std::mutex mu;
  std::optional<std::pair<uint64_t, uint64_t>> size;
};
// The size the capture recorded for the first stream.
RecordedSizeSlot& recorded_size();

// True on KDE and niri, whose portal takes pointer positions in scaled units.
bool portal_mouse_scaled();
bool portal_mouse_scaled_for(const char* xdg_current_desktop);

// Whether the capture knows a chosen screen yet (the prompt is sent while not).
bool capture_knows_displays();

// The capture's display information: the list and the primary index.
using DisplayInfoList = std::pair<std::vector<message::DisplayInfo>, size_t>;
struct CaptureHooks {
  std::function<wyq_common::Result<void>()> sync_mouse_resolution;
  std::function<wyq_common::Result<DisplayInfoList>()> display_info;
  std::function<bool()> knows_displays;
};
void set_capture_hooks(CaptureHooks hooks);

asio::awaitable<wyq_common::Result<void>> sync_mouse_resolution();
// Runs on a blocking worker; "Failed to get capturer display info" when the
// capture has none.
wyq_common::Result<DisplayInfoList> get_capturer_display_info();

// The screen-selection prompt while the capture knows no display.
std::optional<message::Message> wayland_share_prompt();

// Installs the portal keyboard and mouse into the input simulator. Fails with
// "RDP session is None" without a portal session.
wyq_common::Result<void> install_portal_input();

}  // namespace server::wayland
