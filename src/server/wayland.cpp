#include "server/wayland.h"

namespace server::wayland {

PortalSessionSlot& portal_session() {
  static auto* v = new PortalSessionSlot;
  return *v;
}
RecordedSizeSlot& recorded_size() {
  static auto* v = new RecordedSizeSlot;
  return *v;
}
bool portal_mouse_scaled() { return false; }
bool portal_mouse_scaled_for(const char*) { return false; }
bool capture_knows_displays() { return false; }
void set_capture_hooks(CaptureHooks) {}
asio::awaitable<wyq_common::Result<void>> sync_mouse_resolution() { co_return wyq_common::make_error("none"); }
wyq_common::Result<DisplayInfoList> get_capturer_display_info() {
  return wyq_common::make_error("Failed to get capturer display info");
}
std::optional<message::Message> wayland_share_prompt() { return std::nullopt; }
wyq_common::Result<void> install_portal_input() { return wyq_common::make_error("RDP session is None"); }

}  // namespace server::wayland
