// Switching sides from the controlling side.

#include "client/session/switch_sides.h"

#include <exception>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "channel/run_to_completion.h"
#include "ipc/switch_sides.h"
#include "wyq_common/log.h"

namespace client::session {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::session";

asio::awaitable<void> switch_sides_step(Session session) {
  const std::string peer_id = session.config()->read([](const client::SessionConfig& c) { return c.id; });
  auto code = co_await ipc::request_switch_sides_code(peer_id);
  if (!code) {
    WLOG_INFO("server not started (will try to start): {}", code.error().message);
    co_return;
  }
  if (!*code) co_return;
  message::Message msg;
  msg.mut_misc().mut_switch_sides_request().uuid = base::wire::Bytes(std::span<const uint8_t>(**code));
  session.send_message(std::move(msg));
}

}  // namespace

void Session::switch_sides() const {
  try {
    auto ended = channel::run_to_completion(switch_sides_step(*this));
    if (!ended) WLOG_ERROR("switch sides failed: {}", channel::exception_text(ended.error()));
  } catch (const std::exception& e) {
    WLOG_ERROR("switch sides failed: {}", e.what());
  }
}

void switch_sides_thread(Session session) {
  session.switch_sides();
  session.send(client::cmd::Close{});
}

void viewer_switch_sides_thread(Session session) { session.switch_sides(); }

}  // namespace client::session
