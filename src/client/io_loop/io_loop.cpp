#include "client/io_loop/io_loop.h"

namespace client::io_loop {

IoLoop::IoLoop(ui_session_interface::Session session) : session_(std::move(session)) {}
asio::awaitable<void> IoLoop::run(std::string, std::string, uint32_t) { co_return; }

}  // namespace client::io_loop

namespace ui_session_interface {

asio::awaitable<void> io_loop(Session session, uint32_t round) {
  client::io_loop::IoLoop loop(std::move(session));
  co_await loop.run({}, {}, round);
}

void run_session_thread(Session session) {
  (void)session.round().begin();
  session.ui().emit(session.ui().end_event());
}

}  // namespace ui_session_interface
