#include "whiteboard/loop_proxy.h"

#include <mutex>
#include <shared_mutex>

namespace whiteboard {

namespace {

struct Slot {
  std::shared_mutex mu;
  std::shared_ptr<LoopProxy> proxy;
};

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_event_loop_proxy(std::shared_ptr<LoopProxy> proxy) {
  auto& s = slot();
  std::unique_lock lock(s.mu);
  s.proxy = std::move(proxy);
}

std::shared_ptr<LoopProxy> event_loop_proxy() {
  auto& s = slot();
  std::shared_lock lock(s.mu);
  return s.proxy;
}

}  // namespace whiteboard
