// What the desktop around the windows shows: whether a minimised window can still be
// found. A desktop environment known to list them (its task bar, dock or overview)
// does; otherwise, on X11, a dock or panel window counts as a task bar. A bare window
// manager with neither hides a minimised window from the person altogether.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "gtk_internal.h"

namespace webview::gtk {

namespace {

constexpr std::array<std::string_view, 17> kListingDesktops = {
    "gnome", "kde",      "xfce",   "mate", "x-cinnamon",    "cinnamon", "lxqt",    "lxde",           "budgie",
    "unity", "pantheon", "deepin", "dde",  "enlightenment", "ukui",     "trinity", "gnome-flashback"};

bool desktop_named_lists_them(std::string_view desktops) {
  while (!desktops.empty()) {
    const size_t colon = desktops.find(':');
    std::string name(desktops.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(kListingDesktops.begin(), kListingDesktops.end(), name) != kListingDesktops.end()) return true;
    desktops.remove_prefix(colon == std::string_view::npos ? desktops.size() : colon + 1);
  }
  return false;
}

bool is_dock(Display* dpy, ::Window w, Atom type_atom, Atom dock) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, type_atom, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) !=
      Success) {
    return false;
  }
  bool found = false;
  if (data != nullptr && actual == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + count, dock) != atoms + count;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// A dock among the top-level windows, or one level down (a window manager's frames).
bool x11_dock_present() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  const Atom type_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  bool found = false;
  ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      found = is_dock(dpy, children[i], type_atom, dock);
      ::Window r = 0, p = 0, *inner = nullptr;
      unsigned int m = 0;
      if (!found && XQueryTree(dpy, children[i], &r, &p, &inner, &m) != 0) {
        for (unsigned int j = 0; j < m && !found; ++j) found = is_dock(dpy, inner[j], type_atom, dock);
        if (inner != nullptr) XFree(inner);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

}  // namespace

bool minimised_windows_listed() {
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP"); desktops && desktop_named_lists_them(desktops))
    return true;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::string_view(session) == "wayland") return false;
  return x11_dock_present();
}

}  // namespace webview::gtk
