#include "client/io_loop/io_loop.h"

#include <utility>

#include "client/handshake.h"
#include "client/io_loop/state.h"
#include "client/login.h"
#include "wyq_common/log.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";
}  // namespace

asio::awaitable<bool> IoLoop::handle_session_command(SessionCommand command, wyq_common::Stream& stream) {
  if (std::holds_alternative<cmd::Close>(command)) {
    co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    co_await client::send_login(session_.config(), std::move(login->os_username), std::move(login->os_password),
                                std::move(login->password), login->remember, stream);
    co_return true;
  }
  if (auto* m = std::get_if<cmd::Message>(&command)) {
    if (auto sent = co_await stream.send(m->msg); !sent) {
      client::report_connection_error(session_, sent.error().message);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace client::io_loop
