// Key-event support of a connection.

#include "server/connection/connection.h"

namespace server {

bool Connection::is_modifier_control_key(const message::KeyEvent& event) {
  if (!event.has_control_key()) return false;
  using K = message::ControlKey;
  switch (event.control_key()) {
    case K::Alt:
    case K::Control:
    case K::Meta:
    case K::Shift:
    case K::RWin:
    case K::RShift:
    case K::RControl:
    case K::RAlt:
      return true;
    default:
      return false;
  }
}

void Connection::forget_pressed_key(const PlatformKey& key, int32_t side) { pressed_keys.erase({key, side}); }

void Connection::queue_key_event(channel::MailboxSender<InputItem>& input, message::KeyEvent event, bool click) {
  // A gone input side drops the event; the peer is not told.
  (void)input.push(KeyInput{.event = std::move(event), .click = click});
}

}  // namespace server
