#pragma once

// The session loop of a controlling session: connects, logs in, and joins the
// peer's frames, the command queue and its timers until the session ends.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ui_session_interface/session.h"
#include "wyq_common/error.h"
#include "wyq_common/stream.h"

namespace client::io_loop {

class IoLoop {
 public:
  explicit IoLoop(ui_session_interface::Session session);
  // Runs one round; every failure is shown to the user before it returns.
  asio::awaitable<void> run(std::string key, std::string token, uint32_t round);

 private:
  ui_session_interface::Session session_;
};

}  // namespace client::io_loop

namespace ui_session_interface {

// The session entry the session thread awaits.
asio::awaitable<void> io_loop(Session session, uint32_t round);

// The session thread body: a new round, a single-threaded loop, the end event.
void run_session_thread(Session session);

}  // namespace ui_session_interface
