#pragma once

// What a connection needs of the server's Wayland capture: the remote-desktop
// portal session that the capture opened (its input is injected through it), the
// display information the capture answers, and the screen-selection cache. The
// capture fills these when it exists; until then they stay empty.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/slot.h"
#include "kestrel/capture/capturer.h"
#include "kestrel/wayland/display.h"
#include "kestrel/wayland/placement.h"
#include "marlow/marlow.h"
#include "server/display/display_service.h"
#include "message.wyq.h"
#include "server/input/rdp_input.h"
#include "server/wayland/capture_hooks.h"
#include "wyq_common/error.h"

namespace server::wayland {

using rdp_input::PortalStream;
struct PortalSession {
  // The session bus connection, shared with the capture: an aliasing pointer to its GDBusConnection.
  rdp_input::BusConnection connection;
  std::string session_handle;
  std::vector<PortalStream> streams;
};
using PortalSessionSlot = channel::Slot<std::optional<PortalSession>>;
// The remote-desktop portal session of the screen capture. Process-wide: it rides on
// the process's one screen-cast session, and install_portal_input has no capture.
PortalSessionSlot& PORTAL_SESSION();

using RecordedSizeSlot = channel::Slot<std::optional<std::pair<uint64_t, uint64_t>>>;
// The size the capture recorded for the first stream; process-wide as the session.
RecordedSizeSlot& RECORDED_SIZE();

// True on KDE and niri, whose portal takes pointer positions in scaled units.
// Read once from XDG_CURRENT_DESKTOP.
bool portal_mouse_scaled();
bool portal_mouse_scaled_for(const char* xdg_current_desktop);

using rdp_input::RdpInputKeyboard;
using rdp_input::RdpInputMouse;

// Whether the capture knows a chosen screen yet (the prompt is sent while not);
// hooks without a capture know none.
bool capture_knows_displays(const CaptureHooks& hooks);

asio::awaitable<wyq_common::Result<void>> sync_mouse_resolution(CaptureHooks hooks);
// Runs on a blocking worker; "Failed to get capturer display info" when the
// capture has none.
wyq_common::Result<DisplayInfoList> get_capturer_display_info(const CaptureHooks& hooks);

// The screen-selection prompt, on Wayland while the capture knows no display.
std::optional<message::Message> wayland_share_prompt(const CaptureHooks& hooks);

// Installs the portal keyboard and mouse into the input simulator. Fails with
// "RDP session is None" without a portal session; a session without streams
// keeps the simulator's mouse. The caller runs it only outside X11 and outside
// the session server, and drops its failure.
wyq_common::Result<void> install_portal_input();
// The same with the scaling rule given (portal_mouse_scaled() above).
wyq_common::Result<void> install_portal_input(bool mouse_scaled);


// --- The capture state of the session server on Wayland ---

struct DisplayRect {
  int32_t x = 0, y = 0;
  size_t width = 0, height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// One per display; every entry holds the same lists.
struct CapturerDisplayInfo {
  std::vector<DisplayRect> rects;
  std::vector<message::DisplayInfo> displays;
  size_t count = 0;
  size_t primary = 0;
  size_t index = 0;
  // Shared so that dropping the entry never frees a capturer a video loop still uses.
  std::shared_ptr<kestrel::common::Capturer> capturer;
};
struct CapturerDisplayInfoMap {
  std::shared_mutex mu;
  std::map<size_t, CapturerDisplayInfo> entries;
};
using SharedFlag = channel::Slot<bool, std::shared_mutex>;
using CaptureUsers = channel::Slot<size_t, std::shared_mutex>;

// One capture's state: its capturers, whether PipeWire was set up, and the video
// loops using it. The map's lock comes before the flag's.
struct WaylandCaptureState {
  CapturerDisplayInfoMap displays;
  SharedFlag pipewire_initialized;
  CaptureUsers users;
};

// What the server's capture reaches outside this module; an empty member does the
// least: no virtual-pointer update, no geometry stored, a pointer mover that is gone.
struct WaylandSeams {
  std::function<asio::awaitable<wyq_common::Result<void>>(kestrel::wayland::display::DesktopRect)>
      update_uinput_mouse_resolution;
  std::function<void(kestrel::wayland::display::DesktopRect, std::vector<kestrel::wayland::display::DisplayGeometry>)>
      store_desktop_geometry;
  std::function<std::unique_ptr<kestrel::wayland::pipewire::PointerMover>()> make_pointer_mover;
  // The server's display list, which the capture's displays are published to.
  display_service::DisplayServiceStatePtr displays = std::make_shared<display_service::DisplayServiceState>();
  // Tests: the placement's outside world, the server-running check and the enumeration.
  kestrel::wayland::pipewire::PlacementHooks placement;
  std::function<kestrel::common::IoResult<std::vector<kestrel::common::Display>>()> enumerate;
  std::function<bool()> server_running;
  std::function<bool()> is_x11;
  std::function<bool()> is_server;
};

struct CapturerHandle {
  DisplayRect rect;
  size_t count = 0;
  std::shared_ptr<kestrel::common::Capturer> capturer;
};

// The capture over a state of its own, reaching outside through the seams it was
// made with. The server's start makes one and hands it to the connections and the
// video services; a copy shares the original's state. A state given is shared with
// the other records made with it (tests change the seams between calls).
class WaylandCapture {
 public:
  explicit WaylandCapture(WaylandSeams seams = {},
                          std::shared_ptr<WaylandCaptureState> state = std::make_shared<WaylandCaptureState>())
      : seams_(std::move(seams)), state_(std::move(state)) {}

  // Once per process, outside X11: installs the error mapper and makes PipeWire
  // capturers read their descriptor from the cached screen-cast session.
  void install() const;

  asio::awaitable<wyq_common::Result<void>> sync_mouse_resolution() const;
  // Initialises the capture (once) on a blocking worker.
  wyq_common::Result<void> init_displays() const;
  wyq_common::Result<CapturerHandle> get_capturer(size_t display) const;
  // Whether it knows a chosen screen yet; its display list, or "Failed to get
  // capturer display info" while it has none.
  bool knows_displays() const;
  wyq_common::Result<DisplayInfoList> display_info() const;
  void add_capture_user() const;
  void drop_capture_user() const;
  void clear_capture_state() const;
  // Closes the portal session on its own thread once no remote session is left.
  void schedule_screencast_release() const;
  void release_screencast_if_idle() const;

 private:
  bool is_x11() const;
  bool is_server() const;
  bool server_running() const;

  WaylandSeams seams_;
  std::shared_ptr<WaylandCaptureState> state_;
};

// The connection's release: through its capture; a connection given none (tests)
// still releases the process's one session, with the system's seams.
void schedule_screencast_release(const CaptureHooks& hooks);
// Waits for the last close thread; tests and shutdown only. Free because the close
// thread is the process's, as the session it closes.
void join_screencast_release();
// The restore token was cleared: the session goes whatever else holds.
void clear_screencast();
// Whether the capture holds a screen-cast session.
bool has_screencast_session();

// The capture library's error mapper.
wyq_common::IoError map_capture_error(std::string_view text);
// How the mapper ends the process on a dead session bus; tests replace it.
void set_fatal_exit(std::function<void()> exit);

void log_handshake_failure(std::string_view text);
void log_handshake_failure_at(std::string_view text, std::chrono::steady_clock::time_point now);
void log_capture_error(std::string_view text);
// Tests: forgets the remembered failure and the error count.
void reset_error_logs();

// NAME and VERSION_ID of an os-release(5) text: quotes and escapes removed.
std::pair<std::string, std::string> parse_os_release(std::string_view text);
// Ubuntu before 21, versions compared numerically.
bool is_old_ubuntu_for(std::string_view name, std::string_view version_id);
bool is_ubuntu(std::string_view name);
// From /etc/os-release (or /usr/lib/os-release), read once; tests set another file.
bool is_old_ubuntu();
void set_os_release_path(std::string path);
std::string portal_error_text(std::string_view staged, bool old_ubuntu);

}  // namespace server::wayland
