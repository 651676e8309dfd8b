#pragma once

// The real probes behind the window-focus step and the display-change notice of
// the video services: the synchronised display list, and the focused window as
// libxdo sees it from the calling thread's own X connection.

#include <memory>

#include "server/core/service_thread.h"
#include "server/display/display_service.h"
#include "server/video/video_service.h"

namespace server::display_service {

// Displays from the synchronised list; the active window through libxdo, located
// under the X error handler so that a window that vanished meanwhile is no error.
std::shared_ptr<FocusProbe> new_x11_focus_probe(DisplayServiceStatePtr displays);

// The synchronised list, re-read with the capture enumeration; the notice is the
// display-switch message of that list's entry.
std::shared_ptr<DisplayList> new_synced_display_list(DisplayServiceStatePtr displays);

// The check that makes a monitor's video loop compare its capturer's display with
// the server's synchronised list, so that a changed monitor restarts the loop.
video_service::DisplayChanged display_change_check(DisplayServiceStatePtr displays);

}  // namespace server::display_service
