// What a connection takes from the capture, through the hooks it was handed: the
// portal session and recorded size, the display information, the mouse scaling of the
// portal and the portal input.

#include "server/wayland/wayland.h"

#include <cstdlib>
#include <string_view>

#include "kestrel/wayland/pipewire_capturer.h"
#include "kestrel/wayland/screencast_session.h"
#include "server/core/process_flags.h"
#include "text/strings.h"
#include "wyq_common/log.h"

namespace server::wayland {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

}  // namespace

PortalSessionSlot& PORTAL_SESSION() {
  static auto* v = new PortalSessionSlot;
  return *v;
}
RecordedSizeSlot& RECORDED_SIZE() {
  static auto* v = new RecordedSizeSlot;
  return *v;
}

bool portal_mouse_scaled_for(const char* xdg_current_desktop) {
  if (!xdg_current_desktop) return false;
  std::string_view v(xdg_current_desktop);
  if (v == "KDE") return true;
  for (size_t pos = 0;;) {
    size_t colon = v.find(':', pos);
    if (text::equals_ignoring_ascii_case(v.substr(pos, colon == std::string_view::npos ? colon : colon - pos), "niri")) return true;
    if (colon == std::string_view::npos) return false;
    pos = colon + 1;
  }
}

bool portal_mouse_scaled() {
  static const bool value = portal_mouse_scaled_for(std::getenv("XDG_CURRENT_DESKTOP"));
  return value;
}

bool capture_knows_displays(const CaptureHooks& hooks) {
  if (hooks.knows_displays) return hooks.knows_displays();
  return hooks.capture && hooks.capture->knows_displays();
}

asio::awaitable<wyq_common::Result<void>> sync_mouse_resolution(CaptureHooks hooks) {
  if (hooks.sync_mouse_resolution) co_return hooks.sync_mouse_resolution();
  if (!hooks.capture) co_return wyq_common::make_error("Wayland capture is not available");
  // The copy in this frame keeps the capture alive across the wait.
  auto synced = co_await hooks.capture->sync_mouse_resolution();
  co_return synced;
}

wyq_common::Result<DisplayInfoList> get_capturer_display_info(const CaptureHooks& hooks) {
  if (hooks.display_info) return hooks.display_info();
  if (!hooks.capture) return wyq_common::make_error("Failed to get capturer display info");
  return hooks.capture->display_info();
}

std::optional<message::Message> wayland_share_prompt(const CaptureHooks& hooks) {
  if (IS_X11() || capture_knows_displays(hooks)) return std::nullopt;
  message::MessageBox box;
  box.msgtype = "nook-nocancel-hasclose";
  box.title = "Wayland";
  box.text = "Please Select the screen to be shared(Operate on the peer side).";
  message::Message msg;
  msg.set_message_box(std::move(box));
  return msg;
}

namespace {

// The capture's session is a RemoteDesktop one when no session server ran at its
// opening (a session server's capture asks ScreenCast alone): its connection and
// streams then carry the portal input too.
std::optional<PortalSession> remote_desktop_session_of_capture() {
  if (kestrel::wayland::pipewire::is_server_running()) return std::nullopt;
  return kestrel::wayland::pipewire::SCREENCAST_SESSION().with([&](auto& session) -> std::optional<PortalSession> {
    if (!session || !session->connection) return std::nullopt;
    PortalSession out;
    out.connection = rdp_input::bus_of(session->connection);
    if (!out.connection) return std::nullopt;
    out.session_handle = session->session_handle;
    for (const auto& s : session->streams) {
      out.streams.push_back(PortalStream{.width = static_cast<uint64_t>(s.size.width),
                                         .height = static_cast<uint64_t>(s.size.height),
                                         .x = s.position.x,
                                         .y = s.position.y,
                                         .node_id = s.path});
    }
    return out;
  });
}

}  // namespace

wyq_common::Result<void> install_portal_input() { return install_portal_input(portal_mouse_scaled()); }

wyq_common::Result<void> install_portal_input(bool mouse_scaled) {
  // Simulator first, then the portal session: the capture never takes them the other way round.
  auto& simulator = marlow::shared();
  std::lock_guard input_lock(simulator.mu);
  simulator.value.is_x11 = false;
  return PORTAL_SESSION().with([&](std::optional<PortalSession>& slot) -> wyq_common::Result<void> {
    if (!slot) slot = remote_desktop_session_of_capture();
    if (!slot) return wyq_common::make_error("RDP session is None");
    const PortalSession& session = *slot;

    simulator.value.set_custom_keyboard(std::make_unique<RdpInputKeyboard>(session.connection, session.session_handle));
    WLOG_INFO("RdpInput keyboard created");

    if (session.streams.empty()) return {};
    const PortalStream& stream = session.streams.front();
    std::pair<uint64_t, uint64_t> size{stream.width, stream.height};
    if (auto recorded = RECORDED_SIZE().get()) size = *recorded;
    std::optional<double> scale;
    if (mouse_scaled) {
      scale = size.first == 0 || stream.width == 0
                  ? 1.0
                  : static_cast<double>(size.first) / static_cast<double>(stream.width);
    }
    simulator.value.set_custom_mouse(
        std::make_unique<RdpInputMouse>(session.connection, session.session_handle, stream, size, scale));
    WLOG_INFO("RdpInput mouse created");
    return {};
  });
}

}  // namespace server::wayland
