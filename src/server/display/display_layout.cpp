// The Wayland layout records and the desktop-layout check of the display service.

#include "server/display/display_layout.h"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "channel/run_to_completion.h"
#include "platform/wayland.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace server::display_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::display_service";

using kestrel::wayland::display::WaylandDisplayInfo;

asio::awaitable<wyq_common::Result<void>> no_uinput_mouse(DesktopRect) {
  co_return wyq_common::make_error("no uinput mouse-range update installed");
}

bool side_ok(int32_t v) { return v > 0 && static_cast<size_t>(v) <= kestrel::wayland::display::kMaxOutputSide; }

// The same bound as the capture library's display list: the rectangle arithmetic
// relies on sane sizes from the compositor.
wyq_common::Result<std::vector<WaylandDisplayInfo>> compositor_outputs() {
  auto outputs = platform::linux::wayland_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  std::vector<WaylandDisplayInfo> out;
  for (const auto& o : *outputs) {
    if (!side_ok(o.width) || !side_ok(o.height)) continue;
    WaylandDisplayInfo info;
    info.name = o.name;
    info.x = o.x;
    info.y = o.y;
    info.width = o.width;
    info.height = o.height;
    if (o.logical_size && side_ok(o.logical_size->first) && side_ok(o.logical_size->second)) {
      info.logical_size = o.logical_size;
    }
    info.refresh_rate = o.refresh;
    info.transform = static_cast<int32_t>(o.rotation);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

void record_capture_layout(LayoutRecords& records, std::vector<DisplayGeometry> layout) {
  {
    auto& cache = records.layouts;
    std::lock_guard lock(cache.mu);
    cache.capture_layout = std::move(layout);
    cache.current_layout.clear();
  }
  records.remap_active.store(false);
}

void store_desktop_rect(LayoutRecords& records, DesktopRect rect) {
  auto& cache = records.desktop_rect;
  std::lock_guard lock(cache.mu);
  cache.rect = rect;
}

LayoutCheckEnv default_layout_check_env(MouseRangeUpdate update) {
  return {.now = [] { return LayoutClock::now(); },
          .outputs = compositor_outputs,
          .update = update ? std::move(update) : MouseRangeUpdate(no_uinput_mouse)};
}

static asio::awaitable<wyq_common::Result<void>> bounded_mouse_range_update(const MouseRangeUpdate& update,
                                                                             DesktopRect rect, uint64_t limit_ms) {
  co_return co_await wyq_common::timeout(limit_ms, update(rect));
}

wyq_common::Result<void> run_mouse_range_update(const MouseRangeUpdate& update, DesktopRect rect,
                                                std::chrono::milliseconds limit) {
  try {
    auto result =
        channel::run_to_completion(bounded_mouse_range_update(update, rect, static_cast<uint64_t>(limit.count())));
    if (!result) {
      return wyq_common::make_error("the mouse-range update failed: " + channel::exception_text(result.error()));
    }
    return std::move(*result);
  } catch (const std::exception& e) {
    return wyq_common::make_error(std::string("cannot build the event loop of the mouse-range update: ") + e.what());
  }
}

void check_desktop_layout(LayoutRecords& records, const LayoutCheckEnv& env) {
  const auto now = env.now();
  {
    auto& cache = records.desktop_rect;
    std::lock_guard lock(cache.mu);
    if (cache.last_check && (now < *cache.last_check || now - *cache.last_check < kLayoutCheckInterval)) return;
    cache.last_check = now;
  }

  auto outputs = env.outputs();
  if (!outputs) {
    WLOG_WARN("Failed to get wayland displays: {}", outputs.error().message);
    return;
  }
  const auto rect = kestrel::wayland::display::desktop_rect(*outputs);
  if (!rect) return;
  auto layout = kestrel::wayland::display::collect_display_geometry(*outputs);

  bool changed = false;
  {
    auto& cache = records.layouts;
    std::lock_guard lock(cache.mu);
    changed = !cache.capture_layout.empty() && cache.capture_layout != layout;
    cache.current_layout = std::move(layout);
  }

  bool range_ok = false;
  {
    auto& cache = records.desktop_rect;
    std::lock_guard lock(cache.mu);
    range_ok = cache.rect == rect;
  }
  if (!range_ok) {
    WLOG_INFO("desktop layout changed, update mouse resolution: ({}, {}), ({}, {})", rect->left, rect->right,
              rect->top, rect->bottom);
    auto r = run_mouse_range_update(env.update ? env.update : MouseRangeUpdate(no_uinput_mouse), *rect, env.limit);
    if (r) {
      store_desktop_rect(records, *rect);
      range_ok = true;
    } else {
      WLOG_ERROR("Failed to update mouse resolution: {}", r.error().message);
    }
  }
  records.remap_active.store(changed && range_ok);
}

std::function<void()> layout_check_with(LayoutRecordsPtr records, MouseRangeUpdate update) {
  return [records = std::move(records), env = default_layout_check_env(std::move(update))] {
    check_desktop_layout(*records, env);
  };
}

wyq_common::Result<DesktopRect> sync_startup_mouse_range(LayoutRecords& records, const LayoutCheckEnv& env) {
  auto outputs = env.outputs();
  if (!outputs) return std::unexpected(outputs.error());
  const auto rect = kestrel::wayland::display::desktop_rect(*outputs);
  if (!rect) return wyq_common::make_error("no wayland outputs for the mouse range");
  auto r = run_mouse_range_update(env.update ? env.update : MouseRangeUpdate(no_uinput_mouse), *rect, env.limit);
  if (!r) return std::unexpected(r.error());
  store_desktop_rect(records, *rect);
  return *rect;
}

}  // namespace server::display_service
