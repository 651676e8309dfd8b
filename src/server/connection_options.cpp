// The peer's session options and the session's own Misc members.

#include "server/connection.h"

namespace server {

const std::string_view kPrivacyNotSupported = "Unsupported.";

asio::awaitable<void> turn_on_privacy_mode_task(std::string, Connection&) { co_return; }
asio::awaitable<void> turn_off_privacy_mode_task(std::string, Connection&) { co_return; }

asio::awaitable<void> Connection::update_options(message::OptionMessage) { co_return; }

std::optional<message::OptionMessage> Connection::filter_options_for_scope(SessionKind,
                                                                           const message::OptionMessage&) {
  return std::nullopt;
}

asio::awaitable<bool> Connection::on_session_misc(message::Misc) { co_return true; }

}  // namespace server
