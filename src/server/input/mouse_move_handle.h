#pragma once

// A short-lived mover of the local pointer for the Wayland capture set-up: its
// thread moves the pointer to every position sent; dropping the handle waits for
// the queued moves and ends the thread. These moves are not peer input.

#include <cstdint>
#include <thread>
#include <utility>

#include "channel/mailbox.h"

namespace server::input_service {

class TemporaryMouseMoveHandle {
 public:
  TemporaryMouseMoveHandle();
  ~TemporaryMouseMoveHandle() { drop(); }
  TemporaryMouseMoveHandle(const TemporaryMouseMoveHandle&) = delete;
  TemporaryMouseMoveHandle& operator=(const TemporaryMouseMoveHandle&) = delete;

  // Queues a move; does not wait for it.
  void move(int32_t x, int32_t y);
  void drop();

  static void run(channel::MailboxReceiver<std::pair<int32_t, int32_t>> receiver);

 private:
  std::optional<channel::MailboxSender<std::pair<int32_t, int32_t>>> sender_;
  std::thread thread_;
};

}  // namespace server::input_service
