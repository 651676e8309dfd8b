#pragma once

// Values of the process computed once, on first use.

namespace server {

// The process's first argument is exactly "--server" (a session server). A desktop
// process that runs a server inside itself is not one.
bool IS_SERVER_PROCESS();
// The display server is anything but Wayland.
bool IS_X11();

}  // namespace server
