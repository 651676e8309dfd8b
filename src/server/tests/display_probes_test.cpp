// The focus probe against a real X server: the active window as libxdo reads it,
// and a window that is gone by the time it is located.

#include "server/display/display_probes.h"

#include <stdlib.h>

#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "xvfb.h"

namespace {

using server::Rect;

struct Root {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_visualid_t visual = 0;

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, 0,
                      nullptr);
    return id;
  }
  void set_active(xcb_window_t w) {
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, &active);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &w);
    sync();
  }
};

// On a thread of its own, as on the service's: libxdo contexts are per thread.
std::optional<Rect> probe_once() {
  std::optional<Rect> out;
  const auto probe = server::display_service::new_x11_focus_probe(
      std::make_shared<server::display_service::DisplayServiceState>());
  std::thread([&] { out = probe->active_window(); }).join();
  return out;
}

TEST(FocusProbe, LocatesTheActiveWindowAndSurvivesOneThatIsGone) {
  // Its own server: the root's properties are changed.
  test_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "needs /usr/bin/Xvfb";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  Root r;
  r.c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(r.c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(r.c)).data;
  r.root = screen->root;
  r.visual = screen->root_visual;

  // No window manager that names an active window.
  EXPECT_FALSE(probe_once().has_value());

  const xcb_window_t w = r.window(300, 40, 500, 200);
  xcb_map_window(r.c, w);
  r.set_active(w);
  const auto found = probe_once();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->x, 300);
  EXPECT_EQ(found->y, 40);
  EXPECT_EQ(found->width, 500);
  EXPECT_EQ(found->height, 200);

  // The property still names a destroyed window: a BadWindow that must not end the process.
  xcb_destroy_window(r.c, w);
  r.sync();
  EXPECT_FALSE(probe_once().has_value());
  xcb_disconnect(r.c);
}

}  // namespace
