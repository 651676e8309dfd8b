// The X11 watch of the clipboard listener: XFIXES selection notifications for
// CLIPBOARD on the root window of the default screen.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "clipboard/clipboard_listener.h"
#include "clipboard/watch.h"

namespace clipboard::clipboard_listener {
namespace {

constexpr auto kX11StopPoll = std::chrono::milliseconds(500);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct XConnection {
  xcb_connection_t* c = nullptr;
  int screen = 0;
  ~XConnection() {
    if (c) xcb_disconnect(c);
  }
};

Result<xcb_atom_t> intern(xcb_connection_t* c, const char* name) {
  XcbPtr<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
  if (!r) return wyq_common::make_error(fmt::format("cannot intern the atom {}", name));
  return r->atom;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

// Asks for the notifications; an error text when the server refused.
std::optional<std::string> select_clipboard(xcb_connection_t* c, xcb_window_t root, xcb_atom_t clipboard,
                                            xcb_atom_t primary) {
  xcb_xfixes_select_selection_input(c, root, primary, 0);
  xcb_xfixes_select_selection_input(c, root, clipboard, 0);
  const uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
  auto cookie = xcb_xfixes_select_selection_input_checked(c, root, clipboard, mask);
  XcbPtr<xcb_generic_error_t> err(xcb_request_check(c, cookie));
  if (err) return fmt::format("X error {} selecting clipboard notifications", int(err->error_code));
  if (xcb_connection_has_error(c)) return std::string("the X connection is closed");
  return std::nullopt;
}

}  // namespace

Result<void> run_x11_watch(ClipboardListenerHandler& handler, StopReceiver& stop) {
  XConnection x;
  const char* display = std::getenv("DISPLAY");
  x.c = xcb_connect(display, &x.screen);
  if (xcb_connection_has_error(x.c)) {
    return wyq_common::make_error(fmt::format("Failed to initialize clipboard: cannot open display {}",
                                              display ? display : "(DISPLAY not set)"));
  }
  auto clipboard = intern(x.c, "CLIPBOARD");
  auto primary = intern(x.c, "PRIMARY");
  if (!clipboard || !primary) {
    return wyq_common::make_error(fmt::format("Failed to initialize clipboard: {}",
                                              (!clipboard ? clipboard.error() : primary.error()).message));
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.c, &xcb_xfixes_id);
  if (!ext || !ext->present) return wyq_common::make_error("The X server has no XFIXES extension");
  XcbPtr<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 5, 0), nullptr));
  if (!version) return wyq_common::make_error("The X server did not answer the XFIXES version query");
  const uint8_t notify_type = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;

  bool set_up = false;
  for (;;) {
    if (!set_up) {
      std::optional<std::string> failed;
      if (xcb_screen_t* s = screen_of(x.c, x.screen)) {
        failed = select_clipboard(x.c, s->root, *clipboard, *primary);
      } else {
        failed = "Screen is not available";
      }
      if (!failed) {
        set_up = true;
        handler.report_ready();
      } else {
        if (auto r = handler.notify_error(Error(*failed)); !r) return r;
        // A dead connection cannot be set up again.
        if (xcb_connection_has_error(x.c)) return wyq_common::make_error("The X connection of the clipboard listener is closed");
        if (stop.stop_requested(kX11StopPoll)) return {};
        continue;
      }
    }
    while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(x.c)}) {
      const uint8_t type = ev->response_type & 0x7f;
      if (type == notify_type) {
        const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev.get());
        if (n->selection == *clipboard) handler.notify_change();
      } else if (ev->response_type == 0) {
        const auto* e = reinterpret_cast<const xcb_generic_error_t*>(ev.get());
        if (auto r = handler.notify_error(Error(fmt::format("X error {}", int(e->error_code)))); !r) return r;
      }
    }
    if (xcb_connection_has_error(x.c)) {
      // The X server went away: tell the subscribers and end, so that a fresh
      // listener is started on the next subscription.
      Error gone("The X connection of the clipboard listener is closed");
      (void)handler.notify_error(gone);
      return std::unexpected(gone);
    }
    if (stop.stop_requested(kX11StopPoll)) return {};
  }
}

}  // namespace clipboard::clipboard_listener
