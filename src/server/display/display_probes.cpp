// The probes run on the service threads that call them: the focus probe on the
// "window_focus" thread (libxdo contexts are per thread), the display list on each
// monitor's video thread. Only the synchronised list's own lock is taken.

#include "server/display/display_probes.h"

#include "server/core/process_flags.h"
#include "server/display/display_service.h"
#include "server/video/video_loop.h"

// Last: Xlib's macros (None, Bool, Status) would reach the headers above.
#include <X11/Xlib.h>

#include "platform/x11.h"
#include "xdo_stub/xdo_stub.h"

namespace server::display_service {

namespace {

class X11FocusProbe final : public FocusProbe {
 public:
  explicit X11FocusProbe(DisplayServiceStatePtr displays) : displays_(std::move(displays)) {}
  std::vector<Rect> displays() override {
    std::vector<Rect> out;
    for (const auto& d : display_infos(*displays_)) out.push_back(Rect{d.x, d.y, d.width, d.height});
    return out;
  }

  std::optional<Rect> active_window() override {
    const auto* xdo = static_cast<const xdo_t*>(platform::linux::xdo_context());
    if (!xdo) return std::nullopt;
    // A library without the call leaves the window as it was: none.
    Window window = 0;
    if (xdo_stub::xdo_get_active_window(xdo, &window) != 0 || window == 0) return std::nullopt;
    auto& bad_window = platform::linux::X11_BAD_WINDOW_CAUGHT();
    auto& x_error = platform::linux::X11_ERROR_CAUGHT();
    bad_window.store(false);
    x_error.store(false);
    // The window may be destroyed between the two requests; Xlib's own handler would end the process.
    auto* previous = XSetErrorHandler(platform::linux::x11_error_handler);
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    int r = xdo_stub::xdo_get_window_location(xdo, window, &x, &y, nullptr);
    if (r == 0) r = xdo_stub::xdo_get_window_size(xdo, window, &width, &height);
    XSetErrorHandler(previous);
    if (bad_window.load() || r != 0 || x_error.load()) return std::nullopt;
    return Rect{x, y, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  }

 private:
  const DisplayServiceStatePtr displays_;
};

class SyncedDisplayList final : public DisplayList {
 public:
  explicit SyncedDisplayList(DisplayServiceStatePtr displays) : displays_(std::move(displays)) {}
  bool is_x11() override { return IS_X11(); }
  void reread() override {
    if (auto displays = kestrel::common::enumerate_displays()) update_synced_displays(*displays_, *displays);
  }
  std::vector<message::DisplayInfo> synced() override { return display_infos(*displays_); }
  std::optional<message::Message> switch_notice(int32_t display_index, const message::DisplayInfo& display) override {
    if (display_index < 0) return std::nullopt;
    return display_info_at(*displays_, static_cast<size_t>(display_index), display, false);
  }

 private:
  const DisplayServiceStatePtr displays_;
};

}  // namespace

std::shared_ptr<FocusProbe> new_x11_focus_probe(DisplayServiceStatePtr displays) {
  return std::make_shared<X11FocusProbe>(std::move(displays));
}

std::shared_ptr<DisplayList> new_synced_display_list(DisplayServiceStatePtr displays) {
  return std::make_shared<SyncedDisplayList>(std::move(displays));
}

video_service::DisplayChanged display_change_check(DisplayServiceStatePtr displays) {
  auto list = new_synced_display_list(std::move(displays));
  return [list](ConnServiceState& state, uint32_t index, const video_service::CaptureSetup& setup, bool refresh) {
    const CapturerDisplay seen{
        setup.current,
        Rect{setup.origin_x, setup.origin_y, static_cast<int32_t>(setup.width), static_cast<int32_t>(setup.height)},
        setup.display_count};
    return notify_display_changed(state, static_cast<int32_t>(index), seen, refresh, *list);
  };
}

}  // namespace server::display_service
