#pragma once

// X11 helpers: a per-thread libxdo context (the library is optional and loaded at
// run time) and an X error handler that turns errors into flags.

#include <atomic>

#include <X11/Xlib.h>

namespace platform::linux {

// The calling thread's libxdo context; nullptr when libxdo is missing or could
// not open the display. Created on the first call of each thread.
void* xdo_context();

// Set by x11_error_handler: a BadWindow arrived / any other error arrived.
std::atomic<bool>& X11_BAD_WINDOW_CAUGHT();
std::atomic<bool>& X11_ERROR_CAUGHT();

// For XSetErrorHandler: records the error in the flags, always returns 0.
int x11_error_handler(Display* display, XErrorEvent* event);

// The one library file the libxdo loader tries; tests point it elsewhere before first use.
void set_xdo_library_name(const char* name);

}  // namespace platform::linux
