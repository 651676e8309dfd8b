// Process-wide flags of the server role.

#include "server/core/process_flags.h"

#include <unistd.h>

#include "platform/processes.h"
#include "platform/session.h"

namespace server {

bool IS_SERVER_PROCESS() {
  static const bool value = [] {
    const auto args = platform::process_arguments(::getpid());
    return args.size() > 1 && args[1] == "--server";
  }();
  return value;
}

bool IS_X11() {
  static const bool value = platform::linux::detect_display_server() != "wayland";
  return value;
}

}  // namespace server
