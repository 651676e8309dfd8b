// The Xwayland server's core keyboard: its keymap text and effective group,
// read over XKB from a local display only.

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "server/input/uinput/layout/wayland.h"

namespace server::uinput::layout {

using wyq_common::make_error;
using wyq_common::Result;

Result<void> check_local_display(const char* display) {
  if (display == nullptr) return make_error("environment variable not found: DISPLAY");
  const std::string_view d(display);
  if (d.empty()) return make_error("Xwayland DISPLAY is empty");
  if (!(d.starts_with(":") || d.starts_with("unix:") || d.starts_with("unix/:")))
    return make_error("Xwayland layout detection requires a local DISPLAY");
  return {};
}

Result<XwaylandKeymap> read_xwayland_keymap() {
  const char* display = std::getenv("DISPLAY");
  if (auto ok = check_local_display(display); !ok) return std::unexpected(ok.error());

  xcb_connection_t* conn = xcb_connect(display, nullptr);
  if (conn == nullptr) return make_error("Cannot create Xwayland connection");
  struct Closer {
    xcb_connection_t* c;
    ~Closer() { xcb_disconnect(c); }
  } closer{conn};
  if (const int e = xcb_connection_has_error(conn); e != 0)
    return make_error(fmt::format("Cannot connect to Xwayland (XCB error {})", e));

  if (!xkb_x11_setup_xkb_extension(conn, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                   nullptr))
    return make_error("Xwayland does not support the required XKB extension");
  const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
  if (device < 0) return make_error("Xwayland has no core keyboard device");

  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (ctx == nullptr) return make_error("Cannot create XKB context");
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(ctx, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(ctx);
  if (keymap == nullptr) return make_error("Cannot read Xwayland keyboard map");
  xkb_state* state = xkb_x11_state_new_from_device(keymap, conn, device);
  if (state == nullptr) {
    xkb_keymap_unref(keymap);
    return make_error("Cannot read Xwayland keyboard state");
  }
  const uint32_t group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
  xkb_state_unref(state);
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  xkb_keymap_unref(keymap);
  if (text == nullptr) return make_error("Cannot serialize Xwayland keyboard map");
  XwaylandKeymap out;
  out.group = group;
  out.keymap.assign(text, std::strlen(text) + 1);
  std::free(text);
  return out;
}

}  // namespace server::uinput::layout
