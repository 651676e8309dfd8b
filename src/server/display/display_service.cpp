// The synchronised display list and the record of resolutions changed by peers.

#include "server/display/display_service.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "kestrel/camera/camera.h"
#include "kestrel/wayland/display.h"
#include "platform/resolutions.h"
#include "server/display/display_layout.h"
#include "server/core/process_flags.h"
#include "wyq_common/log.h"

namespace server::display_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::display_service";

// Rounded half away from zero, saturated into 0..u64::MAX (negative and NaN give 0),
// kept as its low 32 bits.
int32_t rounded_low32(double v) {
  uint64_t u = 0;
  if (std::isnan(v) || v <= 0) {
    u = 0;
  } else if (v >= 18446744073709551616.0) {
    u = std::numeric_limits<uint64_t>::max();
  } else {
    u = static_cast<uint64_t>(std::round(v));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(u));
}

std::optional<ResolutionPair> recorded_original(DisplayServiceState& state, const std::string& name) {
  return state.resolution_changes.with([&](ResolutionChanges& changes) -> std::optional<ResolutionPair> {
    auto it = changes.find(name);
    if (it == changes.end()) return std::nullopt;
    return it->second.original;
  });
}

// Portal streams are reported in logical size; with several outputs the frames are
// in physical pixels, so the ratio between the two is the output's scale.
bool scaling_applies() {
  if (IS_X11() || !IS_SERVER_PROCESS()) return false;
  auto outputs = kestrel::wayland::display::get_displays();
  return outputs && outputs->displays.size() >= 2;
}

message::Resolution to_message(int32_t width, int32_t height) {
  message::Resolution r;
  r.width = width;
  r.height = height;
  return r;
}

}  // namespace


std::vector<message::DisplayInfo> convert_displays(DisplayServiceState& state,
                                                   const std::vector<kestrel::common::Display>& displays,
                                                   bool scaling) {
  std::vector<message::DisplayInfo> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    message::DisplayInfo info;
    double scale = 1.0;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, kestrel::common::X11Display>) {
            info.name = v.name;
            info.x = v.x;
            info.y = v.y;
            info.width = v.width;
            info.height = v.height;
          } else {
            info.x = v.x;
            info.y = v.y;
            info.width = static_cast<int32_t>(static_cast<uint32_t>(v.res_width));
            info.height = static_cast<int32_t>(static_cast<uint32_t>(v.res_height));
            if (scaling && v.width != 0) scale = static_cast<double>(v.res_width) / static_cast<double>(v.width);
          }
        },
        d);
    auto& original = info.original_resolution.mut();
    if (auto recorded = recorded_original(state, info.name)) {
      original.width = recorded->width;
      original.height = recorded->height;
    } else {
      original.width = rounded_low32(info.width / scale);
      original.height = rounded_low32(info.height / scale);
    }
    info.online = true;
    info.cursor_embedded = false;
    info.scale = scale;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<message::DisplayInfo> update_synced_displays(DisplayServiceState& state,
                                                         const std::vector<kestrel::common::Display>& displays) {
  auto converted = convert_displays(state, displays, scaling_applies());
  auto& published = state.published;
  std::lock_guard lock(published.mu);
  // The records' equality compares doubles as doubles: a NaN scale is never equal.
  if (converted != published.displays) {
    published.displays = converted;
    published.is_published = false;
  }
  return converted;
}

std::vector<message::DisplayInfo> display_infos(DisplayServiceState& state) {
  auto& published = state.published;
  std::lock_guard lock(published.mu);
  return published.displays;
}

void record_resolution_change(DisplayServiceState& state, const std::string& name, ResolutionPair before,
                              ResolutionPair after) {
  // A display without a name (every Wayland stream) could never be put back by name.
  if (name.empty()) return;
  state.resolution_changes.with([&](ResolutionChanges& changes) {
    auto [it, inserted] = changes.try_emplace(name, ResolutionChange{before, after});
    if (!inserted) it->second.changed = after;
  });
}

void restore_changed_resolutions(DisplayServiceState& state) {
  // Taken out first: a change recorded while xrandr runs stays for the next restore.
  const ResolutionChanges taken = state.resolution_changes.exchange({});
  for (const auto& [name, change] : taken) {
    const auto [w, h] = change.original;
    WLOG_INFO("Restore resolution of display '{}' to ({}, {})", name, w, h);
    auto r = w > 0 && h > 0 ? platform::change_resolution(name, static_cast<uint32_t>(w), static_cast<uint32_t>(h))
                            : wyq_common::Result<void>(wyq_common::make_error("not a screen size"));
    if (!r) WLOG_ERROR("Failed to restore resolution of display '{}' to ({},{}): {}", name, w, h, r.error().message);
  }
}

std::optional<message::Message> display_info_at(DisplayServiceState& state, size_t index,
                                                const std::optional<message::DisplayInfo>& display,
                                                bool camera) {
  std::optional<message::DisplayInfo> record = display;
  if (!record) {
    auto list = camera ? kestrel::common::camera::camera_infos() : display_infos(state);
    if (index >= list.size()) return std::nullopt;
    record = std::move(list[index]);
  }
  std::vector<message::Resolution> resolutions;
  if (camera) {
    if (auto r = kestrel::common::camera::camera_resolution(index)) resolutions.push_back(*r);
  } else if (!record->name.empty()) {
    for (const auto& r : platform::linux::display_resolutions(record->name)) {
      resolutions.push_back(to_message(r.width, r.height));
    }
  }
  message::Message msg;
  auto& sw = msg.mut_misc().mut_switch_display();
  sw.display = static_cast<int32_t>(index);
  sw.x = record->x;
  sw.y = record->y;
  sw.width = record->width;
  sw.height = record->height;
  sw.cursor_embedded = false;
  sw.resolutions.mut().resolutions = std::move(resolutions);
  sw.original_resolution = record->original_resolution;
  return msg;
}

std::optional<size_t> display_index_at(const std::vector<message::DisplayInfo>& displays, int32_t x, int32_t y) {
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    // Differences in 64 bits: a far-off origin must not wrap.
    const int64_t dx = int64_t{x} - d.x, dy = int64_t{y} - d.y;
    if (dx < 0 || dy < 0) continue;
    if (static_cast<double>(dx) * d.scale < d.width && static_cast<double>(dy) * d.scale < d.height) return i;
  }
  return std::nullopt;
}

std::pair<int32_t, int32_t> desktop_point_on_display(const std::vector<message::DisplayInfo>& displays, size_t index,
                                                     int32_t x, int32_t y) {
  if (index >= displays.size()) return {x, y};
  const auto& d = displays[index];
  // A scaled (Wayland) display has its own layout mapping in the input thread.
  if ((d.x == 0 && d.y == 0) || d.scale > 1.0) return {x, y};
  if (display_index_at({d}, x, y)) return {x, y};
  const bool on_canvas = x >= 0 && y >= 0 && x < d.width && y < d.height;
  if (!on_canvas) return {x, y};
  auto moved = [](int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  return {moved(int64_t{x} + d.x), moved(int64_t{y} + d.y)};
}

RunEnv default_run_env(std::function<void()> layout_check) {
  const bool on_x11 = IS_X11();
  // The pass runs every 300 ms: on X11 it asks the X server alone, not loginctl
  // again which display server the session has (that made several processes a
  // second while nothing changed).
  return {.clock = &steady_thread_clock(),
          .on_x11 = on_x11,
          .server_role = IS_SERVER_PROCESS(),
          .enumerate = on_x11 ? kestrel::common::enumerate_x11_displays : kestrel::common::enumerate_displays,
          .layout_check = std::move(layout_check)};
}

wyq_common::Result<void> run(ConnServiceState& state, DisplayServiceState& displays, const RunEnv& env) {
  ThreadClock& clock = env.clock ? *env.clock : steady_thread_clock();
  while (state.is_active_with_subscribers()) {
    // Newcomers beside served subscribers: the run starts over so that both get
    // the list from the same pass.
    auto joined = state.snapshot([&displays](ConnServiceState& s) -> wyq_common::Result<void> {
      if (!s.with_subscribers([](const auto& subs) { return !subs.empty(); })) return {};
      auto& published = displays.published;
      std::lock_guard lock(published.mu);
      published.is_published = false;
      return wyq_common::make_error("new subscriber");
    });
    if (!joined) return joined;

    bool listed = true;
    if (env.on_x11) {
      auto found = env.enumerate ? env.enumerate() : kestrel::common::enumerate_displays();
      if (found) {
        update_synced_displays(displays, *found);
      } else {
        listed = false;
      }
    }
    if (listed) {
      std::optional<std::vector<message::DisplayInfo>> copy;
      {
        auto& published = displays.published;
        std::lock_guard lock(published.mu);
        if (!published.is_published) {
          published.is_published = true;
          copy = published.displays;
        }
      }
      if (copy) {
        message::Message msg;
        msg.mut_peer_info().displays = std::move(*copy);
        state.send(std::move(msg));
        WLOG_INFO("Displays changed");
      }
    }
    if (state.has_subscribers() && !env.on_x11 && env.server_role && env.layout_check) env.layout_check();
    clock.sleep_for(kDisplayPassInterval);
  }
  return {};
}

std::unique_ptr<Service> start_service(DisplayServiceStatePtr displays, std::function<void()> layout_check) {
  auto state = std::make_shared<ConnServiceState>("display", true);
  // The environment is read again at each run, as the display server may change.
  state->set_thread(spawn_service_thread([state, displays = std::move(displays), check = std::move(layout_check)] {
    run_video_service_thread(state, [&](std::shared_ptr<ConnServiceState> s) {
      return run(*s, *displays, default_run_env(check));
    });
  }));
  return std::make_unique<ServiceHandle<ConnSubscriber>>(std::move(state));
}

}  // namespace server::display_service
