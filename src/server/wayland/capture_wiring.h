#pragma once

// Joins the server's Wayland capture to the video loop and the display layout.

#include "server/display/display_layout.h"
#include "server/display/display_service.h"
#include "server/video/video_service.h"
#include "server/wayland/capture_hooks.h"

namespace ipc {
struct ServerHooks;
}

namespace server {

// Once per process, before the first video service runs: the capture's own
// installation.
void install_capture_wiring();

// One capture with the server's seams, as the connections and the video services
// they start see it.
struct CaptureWiring {
  wayland::CaptureHooks connection;
  video_service::WaylandCaptureHooks video;
};
// Its displays are published to the server's `displays`, its desktop geometry
// recorded in the server's `layouts`.
CaptureWiring capture_wiring(display_service::DisplayServiceStatePtr displays,
                             display_service::LayoutRecordsPtr layouts);

// The main channel's restore-token requests reach the capture's session.
void add_screencast_ipc_hooks(ipc::ServerHooks& hooks);

}  // namespace server
