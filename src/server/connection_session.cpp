// After login: the answer to the peer, the start of the session of its kind and
// the services it joins.

#include "server/connection.h"

namespace server {

void Connection::release_session_resources() {}
void Connection::join_services() {}
void Connection::join_camera_services() {}
void Connection::refresh_video_display(std::optional<int32_t>) {}
void Connection::start_remote_services() {}
void Connection::start_camera_service() {}
void Connection::register_peer_decoding() {}
asio::awaitable<Connection::Gate> Connection::check_terminal_login() { co_return Gate::Continue; }
asio::awaitable<bool> Connection::setup_port_forward() { co_return true; }
asio::awaitable<bool> Connection::send_login_response() { co_return true; }
asio::awaitable<void> Connection::start_session() { co_return; }
asio::awaitable<std::optional<std::string>> Connection::run_port_forward_relay() { co_return std::nullopt; }

}  // namespace server
