#include "platform/x11.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <mutex>

#include "plog.h"

namespace platform::linux {
namespace {

using XdoNew = void* (*)(const char* display);
using XdoFree = void (*)(void* xdo);

const char* library_name = "libxdo.so.3";

struct XdoLibrary {
  void* handle = nullptr;
  XdoNew xdo_new = nullptr;
  XdoFree xdo_free = nullptr;
};

const XdoLibrary& xdo_library() {
  static const XdoLibrary lib = [] {
    XdoLibrary l;
    l.handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      PLOG_INFO("libxdo is not available ({}); its functions are off", library_name);
      return l;
    }
    l.xdo_new = reinterpret_cast<XdoNew>(::dlsym(l.handle, "xdo_new"));
    l.xdo_free = reinterpret_cast<XdoFree>(::dlsym(l.handle, "xdo_free"));
    return l;
  }();
  return lib;
}

// Frees the context when its thread ends.
struct ThreadXdo {
  bool initialised = false;
  void* context = nullptr;
  ~ThreadXdo() {
    if (context && xdo_library().xdo_free) xdo_library().xdo_free(context);
  }
};

}  // namespace

void set_xdo_library_name(const char* name) { library_name = name; }

void* xdo_context() {
  thread_local ThreadXdo cell;
  if (!cell.initialised) {
    cell.initialised = true;
    const XdoLibrary& lib = xdo_library();
    void* ctx = lib.xdo_new ? lib.xdo_new(nullptr) : nullptr;
    if (!ctx) {
      PLOG_WARN("Failed to create xdo context, xdo functions will be disabled");
    } else {
      PLOG_INFO("xdo context created successfully");
      cell.context = ctx;
    }
  }
  return cell.context;
}

std::atomic<bool>& X11_BAD_WINDOW_CAUGHT() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& X11_ERROR_CAUGHT() {
  static std::atomic<bool> flag{false};
  return flag;
}

int x11_error_handler(Display*, XErrorEvent* event) {
  if (!event) {
    X11_ERROR_CAUGHT().store(true);
    return 0;
  }
  if (event->error_code == BadWindow) {
    X11_BAD_WINDOW_CAUGHT().store(true);
    PLOG_DEBUG("Caught X11 BadWindow error (suppressed), window was likely destroyed");
  } else {
    X11_ERROR_CAUGHT().store(true);
    PLOG_WARN("X11 error: error_code={}, request_code={}, minor_code={}", static_cast<unsigned>(event->error_code),
              static_cast<unsigned>(event->request_code), static_cast<unsigned>(event->minor_code));
  }
  return 0;
}

}  // namespace platform::linux
