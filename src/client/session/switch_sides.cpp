// Switching sides from the controlling side.

#include "client/session/switch_sides.h"

#include <exception>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ipc/connection.h"
#include "ipc/data.h"
#include "ipc/server.h"
#include "wyq_common/log.h"

namespace client::session {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_session_interface";

asio::awaitable<void> switch_sides_step(Session session) {
  auto conn = co_await ipc::connect(kSwitchSidesIpcMs, "");
  if (!conn) {
    WLOG_INFO("server not started (will try to start): {}", conn.error().message);
    co_return;
  }
  const std::string peer_id = session.config()->read([](const client::SessionConfig& c) { return c.id; });
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const ipc::Data request{ipc::Data::SwitchSidesRequest{peer_id}};
  if (!co_await conn->send(request)) co_return;
  auto reply = co_await conn->next_timeout(kSwitchSidesIpcMs);
  if (!reply || !*reply) co_return;
  const auto* code = std::get_if<ipc::Data::SwitchSidesRequest>(&(*reply)->value);
  if (!code) co_return;
  const auto uuid = ipc::parse_uuid(code->value);
  if (!uuid) co_return;
  message::Message msg;
  msg.mut_misc().mut_switch_sides_request().uuid = base::wire::Bytes(std::span<const uint8_t>(*uuid));
  session.send_message(std::move(msg));
}

}  // namespace

void Session::switch_sides() const {
  try {
    asio::io_context io(1);
    asio::co_spawn(io, switch_sides_step(*this), asio::detached);
    io.run();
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
