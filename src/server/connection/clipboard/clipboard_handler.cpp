// The peer's clipboard, written on the host's side.

#include "server/connection/clipboard/clipboard_handler.h"

#include "clipboard/clipboard.h"
#include "server/core/session_hooks.h"

namespace server {

namespace {

// The writer blocks on the X server, so it runs on the clipboard's writer thread.
void hand_to_clipboard_writer(std::vector<message::Clipboard> items) {
  if (has_clipboard_writer()) {
    clipboard::run_clipboard_write([items = std::move(items)]() mutable { write_clipboard(std::move(items)); });
    return;
  }
  clipboard::update_clipboard_in_thread(std::move(items), clipboard::ClipboardSide::Host);
}

}  // namespace

asio::awaitable<bool> ClipboardHandler::on_clipboards(std::vector<message::Clipboard> items) {
  const auto& permissions = port_.permissions();
  if (port_.session_kind() != SessionKind::Remote || !permissions.clipboard || permissions.disable_clipboard)
    co_return true;
  hand_to_clipboard_writer(std::move(items));
  co_return true;
}

}  // namespace server
