#pragma once

// The `--whiteboard` process: the overlay window's loop on the main thread, fed by
// the IPC server on a thread of its own. On a Wayland session the overlay talks to
// the user's own Xwayland server, so its window is always an X11 window.

#include <vector>

#include "whiteboard/linux/overlay.h"

namespace whiteboard::linux {

// The rectangles of the desktop's displays, as the capture lists them.
wyq_common::Result<std::vector<DisplayRect>> desktop_displays();

}  // namespace whiteboard::linux

namespace whiteboard {

// Returns when the overlay is over: after Exit, a lost client, or a failure.
void run();

}  // namespace whiteboard
