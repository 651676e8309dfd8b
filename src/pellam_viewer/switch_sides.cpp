#include "pellam_viewer/switch_sides.h"

#include "client/session/switch_sides.h"
#include "pellam_viewer/slots.h"
#include "platform/thread.h"

namespace pellam_viewer {

void start_switch_sides() {
  auto session = SCREEN_SESSION().get();
  if (session) start_switch_sides(*session);
}

void start_switch_sides(const client::session::Session& session) {
  platform::spawn_detached_thread(
      [copy = session]() mutable { client::session::viewer_switch_sides_thread(std::move(copy)); });
}

}  // namespace pellam_viewer
