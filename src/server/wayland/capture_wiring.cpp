#include "server/wayland/capture_wiring.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "channel/run_to_completion.h"
#include "ipc/server.h"
#include "server/display/display_layout.h"
#include "server/input/uinput/client.h"
#include "server/wayland/wayland.h"

namespace server {

namespace {

wayland::WaylandSeams server_seams(const display_service::LayoutRecordsPtr& layouts) {
  wayland::WaylandSeams seams;
  if (layouts) {
    seams.store_desktop_geometry = [layouts](kestrel::wayland::display::DesktopRect rect,
                                             std::vector<kestrel::wayland::display::DisplayGeometry> layout) {
      display_service::store_desktop_rect(*layouts, rect);
      display_service::record_capture_layout(*layouts, std::move(layout));
    };
  }
  seams.update_uinput_mouse_resolution = [](kestrel::wayland::display::DesktopRect rect) {
    return input_service::update_uinput_mouse_resolution(rect.left, rect.right, rect.top, rect.bottom);
  };
  seams.make_pointer_mover = [] { return uinput::make_pointer_mover(); };
  return seams;
}

}  // namespace

// The installation captures nothing: no record of a server.
void install_capture_wiring() { wayland::WaylandCapture(server_seams(nullptr)).install(); }

CaptureWiring capture_wiring(display_service::DisplayServiceStatePtr displays,
                             display_service::LayoutRecordsPtr layouts) {
  auto seams = server_seams(layouts);
  seams.displays = std::move(displays);
  auto capture = std::make_shared<const wayland::WaylandCapture>(std::move(seams));
  CaptureWiring wiring;
  wiring.connection.capture = capture;
  auto& video = wiring.video;
  // The pointer-range sync is a coroutine; the video thread waits for it.
  video.sync_mouse_resolution = [capture]() -> wyq_common::Result<void> {
    auto result = channel::run_to_completion(capture->sync_mouse_resolution());
    return result ? std::move(*result) : wyq_common::make_error("mouse resolution sync failed");
  };
  video.add_capture_user = [capture] { capture->add_capture_user(); };
  video.drop_capture_user = [capture] { capture->drop_capture_user(); };
  video.get_capturer = [capture](uint32_t index) -> wyq_common::Result<video_service::CaptureSetup> {
    auto handle = capture->get_capturer(index);
    if (!handle) return std::unexpected(std::move(handle.error()));
    video_service::CaptureSetup setup;
    setup.capturer = std::move(handle->capturer);
    setup.origin_x = handle->rect.x;
    setup.origin_y = handle->rect.y;
    setup.width = static_cast<uint32_t>(handle->rect.width);
    setup.height = static_cast<uint32_t>(handle->rect.height);
    setup.display_count = handle->count;
    setup.current = index;
    return setup;
  };
  return wiring;
}

void add_screencast_ipc_hooks(ipc::ServerHooks& hooks) {
  hooks.drop_screencast_session = [] { wayland::clear_screencast(); };
  hooks.has_screencast_session = [] { return wayland::has_screencast_session(); };
}

}  // namespace server
