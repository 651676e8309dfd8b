#pragma once

// The server's service threads: the drivers (service/drivers.h, which both ends
// run) under the server's names, the window-focus step and the display-change
// notice of the video services.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/core/service.h"
#include "service/drivers.h"
#include "wyq_common/error.h"

namespace server {

using service::ThreadClock;
using service::steady_thread_clock;
using service::kPassPause;
using service::kFirstFailurePause;
using service::kLongestFailurePause;
using service::kQuickSwitchRun;
using service::ServiceLoop;
using service::next_failure_pause;
using service::FailureBackoff;
using service::run_video_service_thread;
using service::PeriodicStep;
using service::run_periodic;

// ---- the window-focus service ----

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Where the displays are and where the focused window is.
class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  virtual std::vector<Rect> displays() = 0;
  // None when the window cannot be found or located (no X connection, X error).
  virtual std::optional<Rect> active_window() = 0;
};
inline constexpr int32_t kNoFocusDisplay = -1;

// Tells the subscribers when the focused window moved to another display.
void window_focus_step(ConnServiceState& state, int32_t& last_focus_display, FocusProbe& probe);

inline constexpr std::chrono::milliseconds kWindowFocusInterval{33};

// ---- the display-change notice of the video services ----

// The display as a video loop's capturer last saw it.
struct CapturerDisplay {
  size_t index = 0;          // in the display list
  Rect rect;
  size_t display_count = 0;  // displays known when the capturer was made
};

// The synchronised display list and the notice of a display switch; screen capture
// provides them.
class DisplayList {
 public:
  virtual ~DisplayList() = default;
  virtual bool is_x11() = 0;
  // Enumerates afresh into the synchronised list; a failed enumeration leaves it as it was.
  virtual void reread() = 0;
  // A copy of the synchronised list.
  virtual std::vector<message::DisplayInfo> synced() = 0;
  // The Misc switch_display notice for the display; none when there is none.
  virtual std::optional<message::Message> switch_notice(int32_t display_index, const message::DisplayInfo& display) = 0;
};

// Tells every subscriber that the captured display changed and returns "SWITCH"
// so that the video loop starts over; success when nothing changed or nothing
// could be sent. Never on Wayland.
wyq_common::Result<void> notify_display_changed(ConnServiceState& state, int32_t display_index,
                                                const CapturerDisplay& seen, bool reread, DisplayList& displays);

}  // namespace server
