// The peer's input, clipboard, screenshot, terminal and tunnel messages.

#include "server/connection.h"

namespace server {

asio::awaitable<bool> Connection::on_mouse_event(message::MouseEvent) { co_return true; }
asio::awaitable<bool> Connection::on_key_event(message::KeyEvent) { co_return true; }
asio::awaitable<bool> Connection::on_pointer_device_event(message::PointerDeviceEvent) { co_return true; }
asio::awaitable<bool> Connection::on_clipboards(std::vector<message::Clipboard>) { co_return true; }
asio::awaitable<bool> Connection::on_screenshot_request(message::ScreenshotRequest) { co_return true; }
asio::awaitable<bool> Connection::on_port_forward_channel(message::PortForwardChannel) { co_return true; }
asio::awaitable<bool> Connection::on_terminal_action(message::TerminalAction) { co_return true; }

}  // namespace server
