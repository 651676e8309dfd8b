#pragma once

// The viewer's side of clipboard synchronisation: one process-wide thread that
// sends local clipboard changes to the session that started it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "channel/signal.h"
#include "message.wyq.h"

namespace clipboard {

// What the clipboard thread needs of its session.
struct ClipboardSessionContext {
  // Whether the session currently lets the clipboard go to the peer.
  std::function<bool()> allowed;
  // The peer's version and platform once its information arrived.
  std::function<std::optional<std::pair<std::string, std::string>>()> peer;
  // Queues a message for the session loop to send; drops it when the loop is gone.
  std::function<void(message::Message)> send;
};

// Given once by the thread as it starts.
class ClipboardReadySignal {
 public:
  explicit ClipboardReadySignal(uint64_t owner);
  // Names the started thread to `stop_client_clipboard`.
  uint64_t owner() const { return owner_; }
  // True when the signal came within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void notify() const;

 private:
  std::shared_ptr<channel::Signal> core_;
  uint64_t owner_;
};

// Starts the thread; nothing when one already runs or the listener refused the
// subscription.
std::optional<ClipboardReadySignal> start_client_clipboard(ClipboardSessionContext ctx);
// Unsubscribes and lets the thread end within its 333 ms wait. With `owner`, only
// the thread of that start is stopped: a session never ends another one's thread.
void stop_client_clipboard(std::optional<uint64_t> owner = std::nullopt);
// A thread is running (for tests and the session's end).
bool client_clipboard_running();

}  // namespace clipboard
