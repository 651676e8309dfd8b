#pragma once

// Joins the server's Wayland capture to the video loop and the display layout.

namespace ipc {
struct ServerHooks;
}

namespace server {

// Once per process, before the first video service runs; nothing on X11 beyond
// the hooks themselves.
void install_capture_wiring();

// The main channel's restore-token requests reach the capture's session.
void add_screencast_ipc_hooks(ipc::ServerHooks& hooks);

}  // namespace server
