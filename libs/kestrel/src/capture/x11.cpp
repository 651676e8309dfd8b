#include "capture/x11.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "wyq_common/log.h"

namespace kestrel::common {

namespace {

constexpr std::string_view kLogTarget = "kestrel::common::x11";

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  std::string name(xcb_get_atom_name_name(reply.get()), static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
  // A name with a zero byte in it is not a usable text.
  if (name.find('\0') != std::string::npos) return {};
  return name;
}

PixelFormat root_pixel_format(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  return geometry && geometry->depth == 16 ? PixelFormat::RGB565LE : PixelFormat::BGRA;
}

const char* display_env() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

}  // namespace

IoResult<std::vector<Display>> enumerate_x11_displays() {
  int screen_number = 0;
  xcb_connection_t* raw = xcb_connect(nullptr, &screen_number);
  if (int err = xcb_connection_has_error(raw); err != 0) {
    xcb_disconnect(raw);
    return std::unexpected(wyq_common::IoError{
        wyq_common::IoErrorKind::ConnectionRefused,
        fmt::format("cannot connect to the X server at DISPLAY={:?} (xcb error {})", display_env(), err)});
  }
  auto connection = std::make_shared<XcbConnection>(raw, screen_number);
  xcb_connection_t* c = connection->get();

  std::vector<Display> displays;
  for (auto it = xcb_setup_roots_iterator(connection->setup()); it.rem > 0; xcb_screen_next(&it)) {
    const xcb_window_t root = it.data->root;
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!monitors || monitors->nMonitors == 0) continue;
    const PixelFormat format = root_pixel_format(c, root);
    for (auto m = xcb_randr_get_monitors_monitors_iterator(monitors.get()); m.rem > 0;
         xcb_randr_monitor_info_next(&m)) {
      const xcb_randr_monitor_info_t& info = *m.data;
      // Nothing can be captured from an empty rectangle.
      if (info.width == 0 || info.height == 0) {
        WLOG_WARN("skipping monitor {:?} of size {}x{}", atom_name(c, info.name), info.width, info.height);
        continue;
      }
      X11Display d;
      d.name = atom_name(c, info.name);
      d.connection = connection;
      d.x = info.x;
      d.y = info.y;
      d.width = info.width;
      d.height = info.height;
      d.root = root;
      d.primary = info.primary != 0;
      d.pixel_format = format;
      displays.emplace_back(std::move(d));
    }
  }
  return displays;
}

}  // namespace kestrel::common
