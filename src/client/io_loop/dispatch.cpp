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

asio::awaitable<bool> IoLoop::handle_peer_frame(const wyq_common::Bytes& frame, wyq_common::Stream& stream) {
  auto decoded = message::Message::parse_from_bytes(frame);
  if (!decoded) {
    WLOG_DEBUG("Failed to decode a peer message: {}", decoded.error().message());
    co_return true;
  }
  message::Message& msg = *decoded;
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kTestDelay:
      // Awaited rather than spawned: a second writer would interleave frames on the stream.
      co_await client::send_and_log(stream, msg.test_delay());
      co_return true;
    case Case::kHash:
      co_return co_await client::handle_hash(session_.config(), session_.start_password, msg.hash(), session_,
                                             stream);
    case Case::kLoginResponse: {
      const auto& lr = msg.login_response();
      using LrCase = message::LoginResponse::UnionCase;
      if (lr.union_case() == LrCase::kError) {
        if (lr.error() == "2FA Required") {
          session_.config()->write([&](SessionConfig& c) {
            c.enable_trusted_devices = lr.enable_trusted_devices;
            return 0;
          });
        }
        co_return ui_session_interface::handle_login_error(session_, lr.error());
      }
      if (lr.union_case() == LrCase::kPeerInfo) {
        if (!accept_peer_info(lr.peer_info())) co_return false;
        session_.handle_peer_info(lr.peer_info());
        state_->logged_in = true;
        const bool sync_init =
            session_.config()->read([](const SessionConfig& c) { return c.config.sync_init_clipboard; });
        if (!std::exchange(state_->initial_clipboard_started, true) && sync_init && session_.clipboard_sync_allowed()) {
          start_initial_clipboard_sync();
        }
      }
      co_return true;
    }
    case Case::kMisc:
      if (msg.misc().has_close_reason()) {
        state_->close_reason_exchanged = true;
        session_.msgbox("error", "Connection Error", msg.misc().close_reason());
        co_return false;
      }
      co_return true;
    default:
      co_return true;
  }
}

}  // namespace client::io_loop
