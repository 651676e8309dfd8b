#pragma once

// The overlay's event loop as other threads see it: the overlay's main function
// hands it to its IPC server.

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

}  // namespace whiteboard
