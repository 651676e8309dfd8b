#include "server/input/input_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include "marlow/key_context.h"
#include "platform/x11.h"
#include "xdo_stub/xdo_stub.h"

namespace server::input_service::x11 {

marlow::InjectResult xtest_key_event(uint32_t keycode, bool press) {
  if (keycode < 8 || keycode > 255) return wyq_common::make_error(fmt::format("X keycode {} out of range", keycode));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return wyq_common::make_error("cannot open the X display");
  const int ok = XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
  XFlush(display);
  XSync(display, False);
  XCloseDisplay(display);
  if (!ok) return wyq_common::make_error(fmt::format("XTest refused keycode {}", keycode));
  return {};
}

std::optional<std::pair<int32_t, int32_t>> screen_size(marlow::Marlow& m) {
  auto* context = m.key_context();
  if (context == nullptr || context->display() == nullptr) return std::nullopt;
  Display* d = context->display();
  const int screen = DefaultScreen(d);
  return std::pair{DisplayWidth(d, screen), DisplayHeight(d, screen)};
}

std::optional<std::pair<int32_t, int32_t>> pointer_position() {
  auto* xdo = static_cast<xdo_t*>(platform::linux::xdo_context());
  if (xdo == nullptr) return std::nullopt;
  // Both stay 0 when the library lacks the call.
  int x = 0, y = 0, screen = 0;
  xdo_stub::xdo_get_mouse_location(xdo, &x, &y, &screen);
  return std::pair{x, y};
}

void restore_mapping(marlow::Marlow& m) {
  if (auto* context = m.key_context()) context->restore_mapping();
}

}  // namespace server::input_service::x11
