#include "capture/x11.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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

std::optional<std::vector<std::pair<uint16_t, uint16_t>>> x11_output_modes(const X11Display& display) {
  if (!display.connection || display.name.empty()) return std::nullopt;
  xcb_connection_t* c = display.connection->get();
  // The current resources: asking for fresh ones makes the server probe every output.
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, display.root), nullptr));
  if (!res) return std::nullopt;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  const int output_count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
  const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(res.get());
  const int info_count = xcb_randr_get_screen_resources_current_modes_length(res.get());
  // All asked at once: one round trip for the lot.
  std::vector<xcb_randr_get_output_info_cookie_t> cookies;
  cookies.reserve(static_cast<size_t>(std::max(output_count, 0)));
  for (int i = 0; i < output_count; ++i)
    cookies.push_back(xcb_randr_get_output_info(c, outputs[i], res->config_timestamp));
  std::optional<std::vector<std::pair<uint16_t, uint16_t>>> found;
  for (auto cookie : cookies) {
    Reply<xcb_randr_get_output_info_reply_t> out(xcb_randr_get_output_info_reply(c, cookie, nullptr));
    if (!out || found) continue;
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.get()));
    const int name_length = xcb_randr_get_output_info_name_length(out.get());
    if (name_length < 0 || std::string_view(name, static_cast<size_t>(name_length)) != display.name) continue;
    std::vector<std::pair<uint16_t, uint16_t>> sizes;
    const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(out.get());
    for (int m = 0; m < xcb_randr_get_output_info_modes_length(out.get()); ++m) {
      for (int k = 0; k < info_count; ++k) {
        if (infos[k].id != modes[m]) continue;
        const std::pair<uint16_t, uint16_t> size{infos[k].width, infos[k].height};
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
        break;
      }
    }
    found = std::move(sizes);
  }
  return found;
}

}  // namespace kestrel::common
