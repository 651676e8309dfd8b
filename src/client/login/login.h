#pragma once

// The login exchange of the controlling side: the answer to the peer's `Hash`,
// the password choice and digests, the login after a prompt, switch-sides logins.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/session/session_config.h"
#include "ipc/kinds.h"
#include "message.wyq.h"
#include "wyq_common/stream/stream.h"

namespace client::session {
class Session;
}

namespace client {

// True: the session loop goes on.
asio::awaitable<bool> handle_hash(SharedSessionConfig cfg, std::string start_password, message::Hash hash,
                                  const client::session::Session& session, wyq_common::Stream& stream);

asio::awaitable<void> send_login(SharedSessionConfig cfg, std::string os_username, std::string os_password,
                                 std::string password, bool remember, wyq_common::Stream& stream);

asio::awaitable<void> send_login_request(SharedSessionConfig cfg, std::string os_username, std::string os_password,
                                         std::vector<uint8_t> password, wyq_common::Stream& stream);

asio::awaitable<void> send_switch_sides_login(SharedSessionConfig cfg, wyq_common::Stream& stream,
                                              std::array<uint8_t, 16> uuid);

void get_address_book_password(const SharedSessionConfig& cfg, std::vector<uint8_t>& password);

// Sends the two-factor code.
asio::awaitable<void> send_2fa(SharedSessionConfig cfg, std::string code, wyq_common::Stream& stream);

// Shows the connection failure, or the restarting notice within 300 s of a restart request.
void report_connection_error(const client::session::Session& session, std::string_view error);
// The same at a given time of the monotonic clock.
void report_connection_error(const client::session::Session& session, std::string_view error,
                             std::chrono::steady_clock::time_point now);

}  // namespace client
