#include "server/input/mouse_move_handle.h"

#include <exception>

#include "marlow/marlow.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";
}

TemporaryMouseMoveHandle::TemporaryMouseMoveHandle() {
  channel::MailboxReceiver<std::pair<int32_t, int32_t>> rx;
  sender_.emplace(rx.sender());
  thread_ = std::thread([rx = std::move(rx)]() mutable {
    try {
      run(std::move(rx));
    } catch (const std::exception& e) {
      WLOG_ERROR("Error joining TemporaryMouseMoveHandle thread: {}", e.what());
    }
  });
}

void TemporaryMouseMoveHandle::move(int32_t x, int32_t y) {
  if (sender_) (void)sender_->push({x, y});
}

void TemporaryMouseMoveHandle::run(channel::MailboxReceiver<std::pair<int32_t, int32_t>> receiver) {
  WLOG_DEBUG("TemporaryMouseMoveHandle thread started");
  while (auto pos = receiver.pop_blocking()) {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    shared.value.mouse_move_to(pos->first, pos->second);
  }
  WLOG_DEBUG("TemporaryMouseMoveHandle thread exiting");
}

void TemporaryMouseMoveHandle::drop() {
  if (!sender_ && !thread_.joinable()) return;
  WLOG_DEBUG("Dropping TemporaryMouseMoveHandle");
  sender_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server::input_service
