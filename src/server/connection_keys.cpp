// Key-event support of a connection.

#include "server/connection.h"

namespace server {

bool Connection::is_modifier_control_key(const message::KeyEvent&) { return false; }
void Connection::forget_pressed_key(const PlatformKey&, int32_t) {}
void Connection::queue_key_event(MailboxSender<InputItem>&, message::KeyEvent, bool) {}

}  // namespace server
