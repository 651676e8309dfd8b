#include "pellam_viewer/switch_sides.h"

#include "client/session/switch_sides.h"
#include "pellam_viewer/slots.h"
#include "platform/thread.h"

namespace pellam_viewer {

void start_switch_sides() {
  auto session = SCREEN_SESSION().get();
  if (!session) return;
  platform::spawn_detached_thread(
      [copy = std::move(*session)]() mutable { client::session::viewer_switch_sides_thread(std::move(copy)); });
}

}  // namespace pellam_viewer
