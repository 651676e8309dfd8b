#pragma once

// The drivers that run a service on its thread: the restarting driver runs a
// long-lived loop again and again (the video services), the periodic driver runs
// a short step at a fixed interval. Both work only while someone is subscribed,
// and end when the service is no longer active.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/core/service.h"
#include "wyq_common/error.h"

namespace server {

// The clock of a service thread; tests drive their own.
class ThreadClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ThreadClock() = default;
  virtual Clock::time_point now() = 0;
  // Sleeps the whole duration (resumed after interruptions).
  virtual void sleep_for(Clock::duration d) = 0;
  // The pause of an idle pass: up to `d`, over as soon as a connection subscribes
  // to `state` or it ends. A clock of its own time just sleeps.
  virtual void idle_for(Clock::duration d, const ServiceStateBase& state) {
    (void)state;
    sleep_for(d);
  }
};
ThreadClock& steady_thread_clock();

inline constexpr std::chrono::milliseconds kPassPause{30};
inline constexpr std::chrono::milliseconds kFirstFailurePause{30};
inline constexpr std::chrono::milliseconds kLongestFailurePause{1000};
// The run length under which two switches in a row (kSwitchRun) pause.
inline constexpr std::chrono::milliseconds kQuickSwitchRun{100};

// One run of a video service's loop; returns when the loop ends.
using ServiceLoop = std::function<wyq_common::Result<void>(std::shared_ptr<ConnServiceState>)>;

// The pause after a failed run: back to the first pause after a run longer than a
// second, else doubled up to `longest`.
std::chrono::milliseconds next_failure_pause(std::chrono::milliseconds pause, ThreadClock::Clock::duration run,
                                             std::chrono::milliseconds longest = kLongestFailurePause);

// How a service that keeps failing backs off.
struct FailureBackoff {
  std::chrono::milliseconds longest = kLongestFailurePause;
  // The same error again is logged at Debug only; its first time says that the
  // service backs off.
  bool quiet_repeats = false;
};

void run_video_service_thread(std::shared_ptr<ConnServiceState> state, ServiceLoop loop,
                              ThreadClock& clock = steady_thread_clock(), FailureBackoff backoff = {});

// The step of a periodic service and the reset of its state after the last
// subscriber left.
struct PeriodicStep {
  std::function<void()> run;
  std::function<void()> reset;
};

void run_periodic(std::shared_ptr<ServiceStateBase> state, ThreadClock::Clock::duration interval, PeriodicStep step,
                  ThreadClock& clock = steady_thread_clock());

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
