#pragma once

// The libxdo calls of the simulator, as a table so that tests can see what would
// reach libxdo. By default they are the run-time loader's functions.

#include <X11/Xlib.h>
#include <sys/types.h>

struct xdo;

namespace marlow {

struct XdoOps {
  xdo* (*xdo_new)(const char* display);
  void (*xdo_free)(xdo* ctx);
  int (*send_keysequence_window_down)(const xdo* ctx, Window window, const char* keysequence, useconds_t delay);
  int (*send_keysequence_window_up)(const xdo* ctx, Window window, const char* keysequence, useconds_t delay);
  int (*enter_text_window)(const xdo* ctx, Window window, const char* text, useconds_t delay);
  int (*click_window)(const xdo* ctx, Window window, int button);
  int (*mouse_down)(const xdo* ctx, Window window, int button);
  int (*mouse_up)(const xdo* ctx, Window window, int button);
  int (*move_mouse)(const xdo* ctx, int x, int y, int screen);
  int (*move_mouse_relative)(const xdo* ctx, int dx, int dy);
  unsigned (*get_input_state)(const xdo* ctx);
};

// The table in use; tests replace it and put the default back.
XdoOps& xdo_ops();
const XdoOps& default_xdo_ops();

}  // namespace marlow
