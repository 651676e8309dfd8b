#pragma once

// The server's synchronised display list that peers were last told about, and
// the record of display resolutions that peers changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/slot.h"
#include "kestrel/capture/display.h"
#include "message.wyq.h"
#include "server/core/service.h"
#include "server/core/service_thread.h"

namespace server::display_service {

struct PublishedDisplays {
  std::mutex mu;
  std::vector<message::DisplayInfo> displays;
  bool is_published = false;  // false: the current list has not reached the subscribers
};

struct ResolutionPair {
  int32_t width = 0, height = 0;
  bool operator==(const ResolutionPair&) const = default;
};
struct ResolutionChange {
  ResolutionPair original;  // before the first change of the sessions
  ResolutionPair changed;   // the last size a peer asked for
};
using ResolutionChanges = std::unordered_map<std::string, ResolutionChange>;
using PeerResolutionChanges = channel::Slot<ResolutionChanges, std::shared_mutex>;

// What the display service keeps for the server's peers. One per server, made by
// its start and shared by the display service, the window-focus probe, the
// connections (`ConnectionHooks::displays`), their input threads, the video
// services' display-change check and the Wayland capture's set-up.
struct DisplayServiceState {
  PublishedDisplays published;
  PeerResolutionChanges resolution_changes;
};
using DisplayServiceStatePtr = std::shared_ptr<DisplayServiceState>;

// The capture list as peers see it; `scaling` divides a portal stream's frame width
// by its reported width. A display a peer resized keeps the original in `state`.
std::vector<message::DisplayInfo> convert_displays(DisplayServiceState& state,
                                                   const std::vector<kestrel::common::Display>& displays, bool scaling);
// Converts a capture display list, replaces the synchronised list when it differs
// (clearing is_published) and returns the converted list.
std::vector<message::DisplayInfo> update_synced_displays(DisplayServiceState& state,
                                                         const std::vector<kestrel::common::Display>& displays);
// A copy of the synchronised list.
std::vector<message::DisplayInfo> display_infos(DisplayServiceState& state);

// Keeps the first original size of a display and the latest change.
void record_resolution_change(DisplayServiceState& state, const std::string& name, ResolutionPair before,
                              ResolutionPair after);
// Puts every changed display back to its original size and empties the record;
// failures are logged ("Failed to restore resolution of display '{}'").
void restore_changed_resolutions(DisplayServiceState& state);

// The display-switch notice for source `index`: `display` when given, else the
// camera list's or the synchronised list's entry; none past the end of the list.
std::optional<message::Message> display_info_at(DisplayServiceState& state, size_t index,
                                                const std::optional<message::DisplayInfo>& display,
                                                bool camera);

// The display that holds the point: the first whose origin and scaled size
// contain it (right and bottom edges excluded).
std::optional<size_t> display_index_at(const std::vector<message::DisplayInfo>& displays, int32_t x, int32_t y);

// The desktop position of a pointer position on display `index`. The viewer's
// page gives positions on the canvas of the display it shows, starting at 0: such
// a position (outside the display, inside its size) is moved by the display's
// origin; one inside the display is already a desktop position and stays.
std::pair<int32_t, int32_t> desktop_point_on_display(const std::vector<message::DisplayInfo>& displays, size_t index,
                                                     int32_t x, int32_t y);

inline constexpr std::chrono::milliseconds kDisplayPassInterval{300};

// What one run of the service works with; the defaults are the process's.
struct RunEnv {
  ThreadClock* clock = nullptr;  // none: the steady clock
  bool on_x11 = true;
  bool server_role = false;
  std::function<kestrel::common::IoResult<std::vector<kestrel::common::Display>>()> enumerate;
  std::function<void()> layout_check;  // the Wayland desktop-layout check
};
// The process's clock, display server and enumeration, with `layout_check`.
RunEnv default_run_env(std::function<void()> layout_check);

// One run of the service: passes every 300 ms while it is active and has
// subscribers; the error "new subscriber" when newcomers join served ones.
wyq_common::Result<void> run(ConnServiceState& state, DisplayServiceState& displays, const RunEnv& env);

// The "display" service on its own thread, restarted by the service driver; on
// Wayland its passes run `layout_check` (layout_check_with), none: no check.
std::unique_ptr<Service> start_service(DisplayServiceStatePtr displays, std::function<void()> layout_check);

}  // namespace server::display_service
