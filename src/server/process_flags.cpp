// Process-wide flags of the server role.

#include "server/process_flags.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/processes.h"

namespace server {

namespace {

// The display server as the session reports it; a forced value wins.
std::string_view display_server() {
  for (const char* name : {"TARNOVEL_FORCED_DISPLAY_SERVER", "XDG_SESSION_TYPE"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "x11";
}

}  // namespace

bool IS_SERVER_PROCESS() {
  static const bool value = [] {
    const auto args = platform::process_arguments(::getpid());
    return args.size() > 1 && args[1] == "--server";
  }();
  return value;
}

bool IS_X11() {
  static const bool value = display_server() != "wayland";
  return value;
}

}  // namespace server
