#pragma once

// What the input services of a server keep between calls: the cursor messages
// already made, the pointer poller's run and the position it read last, the
// pointer position injected last, the connections that move the pointer by
// relative steps, the recent clipboard injections and the held keys. One record
// per server, made by its start and shared by the cursor, position and clipboard
// services, the connections (`ConnectionHooks::input`) and their input threads.
// Always made with make_shared: the poller, the sweep and the lock-screen
// shortcut run on detached threads that keep it alive.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "channel/slot.h"
#include "server/core/queues.h"
#include "server/input/held_keys.h"
#include "server/input/input_paste.h"
#include "server/input/input_service.h"

namespace server::input_service {

struct CursorMessageCache {
  std::mutex mu;
  std::unordered_map<uint64_t, SharedMessage> by_id;
  uint64_t cached_bytes = 0;
};

struct PollThread {
  std::mutex mu;
  // Not a channel::Signal: `running` is set and cleared under this lock together
  // with the start of a thread, which a separate signal's lock cannot order.
  std::condition_variable changed;  // the run flag was cleared, or the thread ended
  bool running = false;
};

struct PasteInjection {
  PasteClock::time_point injected_at;
  std::string text;
};
using RecentInjections = std::deque<PasteInjection>;

struct HeldKeysRegister {
  std::mutex mu;
  std::map<HeldKey, HeldClock::time_point> keys;
  std::function<HeldClock::time_point()> now;
  bool full_logged = false;
};

struct InputState : std::enable_shared_from_this<InputState> {
  CursorMessageCache cursor_messages;
  PollThread poll_thread;
  channel::Slot<LocalPointerPosition> local_pointer;
  channel::Slot<InjectedPointer> last_injected;
  channel::Slot<std::set<int32_t>> relative_pointer;
  channel::Slot<RecentInjections> recent_injections;
  HeldKeysRegister held_keys;
};
using InputStatePtr = std::shared_ptr<InputState>;

}  // namespace server::input_service
