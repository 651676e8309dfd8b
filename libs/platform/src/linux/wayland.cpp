#include "platform/wayland.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>

#include <wayland-client.h>

#include "plog.h"
#include "xdg-output-client.h"

namespace platform::linux {
namespace {

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  std::optional<std::pair<int32_t, int32_t>> logical_size;
  std::optional<std::pair<int32_t, int32_t>> logical_pos;
  int32_t x = 0, y = 0;
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  bool has_mode = false;
  int32_t width = 0, height = 0, refresh = 0;
};

struct State {
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* manager = nullptr;
  std::list<Output> outputs;  // stable addresses for the listeners
};

std::atomic<bool> flipped_warned{false};

void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform;
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t refresh) {
  auto* o = static_cast<Output*>(data);
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  o->has_mode = true;
  o->width = w;
  o->height = h;
  o->refresh = refresh;
}
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, int32_t) {}
void on_name(void* data, wl_output*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (o->name.empty() && name) o->name = name;
}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener output_listener{on_geometry, on_mode, on_done, on_scale, on_name, on_description};

void on_xdg_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  static_cast<Output*>(data)->logical_pos = std::make_pair(x, y);
}
void on_xdg_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  static_cast<Output*>(data)->logical_size = std::make_pair(w, h);
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  if (name) static_cast<Output*>(data)->name = name;
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdg_listener{on_xdg_position, on_xdg_size, on_xdg_done, on_xdg_name, on_xdg_description};

void on_global(void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t version) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    Output& o = s->outputs.emplace_back();
    o.output = static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(o.output, &output_listener, &o);
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    s->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

const char* transform_name(int32_t t) {
  switch (t) {
    case WL_OUTPUT_TRANSFORM_FLIPPED: return "flipped";
    case WL_OUTPUT_TRANSFORM_FLIPPED_90: return "flipped-90";
    case WL_OUTPUT_TRANSFORM_FLIPPED_180: return "flipped-180";
    case WL_OUTPUT_TRANSFORM_FLIPPED_270: return "flipped-270";
    default: return "normal";
  }
}

uint32_t rotation_of(int32_t t) {
  switch (t) {
    case WL_OUTPUT_TRANSFORM_90:
    case WL_OUTPUT_TRANSFORM_FLIPPED_90: return 90;
    case WL_OUTPUT_TRANSFORM_180:
    case WL_OUTPUT_TRANSFORM_FLIPPED_180: return 180;
    case WL_OUTPUT_TRANSFORM_270:
    case WL_OUTPUT_TRANSFORM_FLIPPED_270: return 270;
    default: return 0;
  }
}

}  // namespace

wyq_common::Result<std::vector<WaylandOutput>> wayland_outputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display)
    return wyq_common::make_error(fmt::format("Failed to connect to the Wayland display: {}", std::strerror(errno)));
  State s;
  auto fail = [&](const char* what) {
    return wyq_common::make_error(fmt::format("{}: {}", what, std::strerror(wl_display_get_error(display))));
  };
  auto cleanup = [&] {
    for (auto& o : s.outputs) {
      if (o.xdg) zxdg_output_v1_destroy(o.xdg);
      if (o.output) wl_output_destroy(o.output);
    }
    if (s.manager) zxdg_output_manager_v1_destroy(s.manager);
    if (s.registry) wl_registry_destroy(s.registry);
    wl_display_disconnect(display);
  };
  s.registry = wl_display_get_registry(display);
  wl_registry_add_listener(s.registry, &registry_listener, &s);
  // First round trip: the globals; second: every output's description.
  if (wl_display_roundtrip(display) < 0) {
    auto e = fail("Wayland registry round trip failed");
    cleanup();
    return e;
  }
  if (s.manager) {
    for (auto& o : s.outputs) {
      o.xdg = zxdg_output_manager_v1_get_xdg_output(s.manager, o.output);
      zxdg_output_v1_add_listener(o.xdg, &xdg_listener, &o);
    }
  }
  if (wl_display_roundtrip(display) < 0) {
    auto e = fail("Wayland output round trip failed");
    cleanup();
    return e;
  }
  std::vector<WaylandOutput> out;
  for (const auto& o : s.outputs) {
    if (!o.has_mode) continue;
    WaylandOutput w;
    w.name = o.name;
    w.logical_size = o.logical_size;
    w.x = o.logical_pos ? o.logical_pos->first : o.x;
    w.y = o.logical_pos ? o.logical_pos->second : o.y;
    w.width = o.width;
    w.height = o.height;
    w.refresh = o.refresh;
    w.rotation = rotation_of(o.transform);
    if (o.transform >= WL_OUTPUT_TRANSFORM_FLIPPED && !flipped_warned.exchange(true)) {
      PLOG_WARN("an output reports a flipped transform ({}); only its rotation is corrected, the mirror is not",
                transform_name(o.transform));
    }
    out.push_back(std::move(w));
  }
  cleanup();
  return out;
}

}  // namespace platform::linux
