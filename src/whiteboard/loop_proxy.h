#pragma once

// The overlay's event loop as other threads see it. The overlay's main function
// fills the slot before its IPC server starts; the server reads it once per event.

#include <memory>

#include "whiteboard_events/events.h"

namespace whiteboard {

class LoopProxy {
 public:
  virtual ~LoopProxy() = default;
  // Queues the pair for the loop's thread and wakes the loop. False once the loop
  // has ended: nothing will ever read the pair.
  virtual bool post(EventPair pair) = 0;
};

// EVENT_LOOP_PROXY: empty until set; a proxy already there is replaced.
void set_event_loop_proxy(std::shared_ptr<LoopProxy> proxy);
std::shared_ptr<LoopProxy> event_loop_proxy();

}  // namespace whiteboard
