/*
 * Holds the process's one shared loop proxy, which set_event_loop_proxy stores and
 * event_loop_proxy hands back.
 */
#include "whiteboard/loop_proxy.h"

#include <mutex>
#include <shared_mutex>

#include "channel/slot.h"

namespace whiteboard {

namespace {

channel::Slot<std::shared_ptr<LoopProxy>>& slot() {
  // Never deleted, so it outlasts static destruction.
  static auto* s = new channel::Slot<std::shared_ptr<LoopProxy>>;
  return *s;
}

}  // namespace

void set_event_loop_proxy(std::shared_ptr<LoopProxy> proxy) { slot().set(std::move(proxy)); }

std::shared_ptr<LoopProxy> event_loop_proxy() { return slot().get(); }

}  // namespace whiteboard
