// The peer's file actions, handed to the connection manager or read here.

#include "server/connection.h"

namespace server {

asio::awaitable<bool> Connection::on_file_action(message::FileAction) { co_return true; }
asio::awaitable<bool> Connection::on_file_response(message::FileResponse) { co_return true; }
asio::awaitable<void> Connection::on_cm_file_result(ipc::Data) { co_return; }
bool Connection::is_cm_file_result(const ipc::Data&) { return false; }

}  // namespace server
