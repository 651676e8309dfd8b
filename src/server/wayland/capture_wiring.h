#pragma once

// Joins the server's Wayland capture to the video loop and the display layout.

namespace server {

// Once per process, before the first video service runs; nothing on X11 beyond
// the hooks themselves.
void install_capture_wiring();

}  // namespace server
