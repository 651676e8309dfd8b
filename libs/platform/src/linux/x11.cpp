#include "platform/x11.h"

#include <X11/Xlib.h>

#include "plog.h"
#include "xdo_stub/xdo_stub.h"

namespace platform::linux {
namespace {

// Frees the context when its thread ends.
struct ThreadXdo {
  bool initialised = false;
  void* context = nullptr;
  ~ThreadXdo() {
    if (context) xdo_stub::xdo_free(static_cast<xdo_t*>(context));
  }
};

}  // namespace

void set_xdo_library_name(const char* name) { xdo_stub::set_candidate_files({name}); }

void* xdo_context() {
  thread_local ThreadXdo cell;
  if (!cell.initialised) {
    cell.initialised = true;
    void* ctx = xdo_stub::xdo_new(nullptr);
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
