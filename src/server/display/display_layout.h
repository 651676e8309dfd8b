#pragma once

// The Wayland layout records of the session server, and the check that keeps
// them and the virtual mouse's range in step with the compositor's outputs.
// The capture set-up and the display service write them; the input thread reads
// them to translate pointer positions from the captured layout to the current one.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrel/wayland/display.h"
#include "wyq_common/error.h"

namespace server::display_service {

using kestrel::wayland::display::DesktopRect;  // minx, maxx, miny, maxy
using kestrel::wayland::display::DisplayGeometry;
using LayoutClock = std::chrono::steady_clock;

struct DesktopRectCache {
  std::mutex mu;
  std::optional<LayoutClock::time_point> last_check;
  std::optional<DesktopRect> rect;  // the range the virtual mouse was last set to
};

struct DisplayLayoutCache {
  std::mutex mu;
  std::vector<DisplayGeometry> capture_layout;  // recorded when capture started
  std::vector<DisplayGeometry> current_layout;  // read by the last check
};

// Pointer positions are translated from the capture layout to the current one.

// The server's layout records. One per server, made by its start and shared by
// the display service's layout check, the Wayland capture's set-up, the uinput
// devices' start-up range and the connections' input threads, which read them
// for every pointer event.
struct LayoutRecords {
  DesktopRectCache desktop_rect;
  DisplayLayoutCache layouts;
  std::atomic<bool> remap_active{false};  // positions go from the capture layout to the current one
};
using LayoutRecordsPtr = std::shared_ptr<LayoutRecords>;

// What the capture set-up records when capture starts: translation stops at once.
void record_capture_layout(LayoutRecords& records, std::vector<DisplayGeometry> layout);
void store_desktop_rect(LayoutRecords& records, DesktopRect rect);

// Sends the desktop rectangle to the root service and has the virtual mouse
// rebuilt with it (a Refresh round trip). The input layer above makes it; an
// empty one fails: without the uinput clients there is no device whose range
// could be set.
using MouseRangeUpdate = std::function<asio::awaitable<wyq_common::Result<void>>(DesktopRect rect)>;

using OutputSource = std::function<wyq_common::Result<std::vector<kestrel::wayland::display::WaylandDisplayInfo>>()>;

struct LayoutCheckEnv {
  std::function<LayoutClock::time_point()> now;
  OutputSource outputs;
  MouseRangeUpdate update;
  std::chrono::milliseconds limit{3000};
};
// The compositor's outputs, `update`, the steady clock, 3 s.
LayoutCheckEnv default_layout_check_env(MouseRangeUpdate update);

inline constexpr std::chrono::milliseconds kLayoutCheckInterval{1500};

// One check, at most every 1.5 s: records the current layout, brings the mouse
// range to the desktop rectangle when it differs, and sets the remap flag
// when the layout moved away from the captured one while the range is right.
void check_desktop_layout(LayoutRecords& records, const LayoutCheckEnv& env);
// That check as the display service runs it, with the process's outputs and `update`.
std::function<void()> layout_check_with(LayoutRecordsPtr records, MouseRangeUpdate update);

// Runs `update` for `rect` on an event loop of the calling thread, limited to
// `limit`; the time-out is an error.
wyq_common::Result<void> run_mouse_range_update(const MouseRangeUpdate& update, DesktopRect rect,
                                                std::chrono::milliseconds limit);

// The start-up range of the virtual mouse: the desktop rectangle of the outputs,
// applied through the update and stored in the records once confirmed.
wyq_common::Result<DesktopRect> sync_startup_mouse_range(LayoutRecords& records, const LayoutCheckEnv& env);

}  // namespace server::display_service
