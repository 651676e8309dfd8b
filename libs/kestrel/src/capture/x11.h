#pragma once

// The X11 back end's connection record and monitor walk, shared by the
// enumeration and the X11 capturer.

#include <xcb/xcb.h>

#include <vector>

#include "kestrel/capture/display.h"

namespace kestrel::common {

class XcbConnection {
 public:
  XcbConnection(xcb_connection_t* connection, int screen_number)
      : connection_(connection), setup_(xcb_get_setup(connection)), screen_number_(screen_number) {}
  ~XcbConnection() { xcb_disconnect(connection_); }
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  const xcb_setup_t* setup() const { return setup_; }
  int screen_number() const { return screen_number_; }

 private:
  xcb_connection_t* connection_;
  const xcb_setup_t* setup_;
  int screen_number_;
};

}  // namespace kestrel::common
