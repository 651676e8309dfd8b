#include <algorithm>
#include <climits>
#include <utility>

#include "client/keys/keys.h"
#include "client/session/session.h"
#include "keyboard/modifiers.h"

namespace client::session {

namespace {

constexpr int32_t kLeftButton = 1 << 3;
constexpr int32_t kRightButton = 1 << 4;

void swap_all(std::vector<message::ControlKey>& keys) {
  std::ranges::transform(keys, keys.begin(), client::keys::swap_ctrl_meta);
}

}  // namespace

bool Session::toggle_option(std::string_view name) const {
  return config()->read([&](const client::SessionConfig& c) { return c.get_toggle_option(name); });
}

message::Message Session::key_message(message::KeyEvent event) const {
  if (toggle_option("allow_swap_key")) {
    if (event.has_control_key()) event.set_control_key(client::keys::swap_ctrl_meta(event.control_key()));
    swap_all(event.modifiers);
    if (event.has_chr() && event.chr() != 0) {
      const auto table = client::keys::key_table_for_platform(peer_platform());
      event.set_chr(client::keys::swap_ctrl_meta_code(table, event.chr()));
    }
  }
  message::Message msg;
  msg.set_key_event(std::move(event));
  return msg;
}

void Session::send_control_key(message::KeyEvent event) const { send_message(key_message(std::move(event))); }

void Session::ctrl_alt_del() const {
  message::KeyEvent event;
  event.mode = message::KeyboardMode::Legacy;
  // Only a peer that names itself exactly so takes the secure-attention key.
  if (peer_platform() == "Windows") {
    event.set_control_key(message::ControlKey::CtrlAltDel);
    event.down = true;
  } else {
    event.set_control_key(message::ControlKey::Delete);
    event.modifiers = {message::ControlKey::Alt, message::ControlKey::Control};
    event.press = true;
  }
  send_control_key(std::move(event));
}

message::Message Session::mouse_message(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl, bool shift,
                                        bool command) const {
  const int32_t kind = mask & 7;
  if (kind == 3 || kind == 4) {
    const bool reverse =
        config()->read([](const client::SessionConfig& c) { return c.config.reverse_mouse_wheel == "Y"; });
    // Negating INT32_MIN would overflow; it stays the largest wheel step the other way.
    if (reverse) {
      x = x == INT32_MIN ? INT32_MAX : -x;
      y = y == INT32_MIN ? INT32_MAX : -y;
    }
  }
  const auto held = keyboard::modifiers_state(alt, ctrl, shift, command);
  const bool left = (mask & kLeftButton) != 0;
  const bool right = (mask & kRightButton) != 0;
  if (left != right && toggle_option("swap-left-right-mouse")) mask ^= kLeftButton | kRightButton;
  message::MouseEvent event;
  event.mask = mask;
  event.x = x;
  event.y = y;
  event.modifiers = keyboard::modifier_numbers(held);
  if (toggle_option("allow_swap_key")) swap_all(event.modifiers);
  message::Message msg;
  msg.set_mouse_event(std::move(event));
  return msg;
}

void Session::send_mouse(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl, bool shift, bool command) const {
  send_message(mouse_message(mask, x, y, alt, ctrl, shift, command));
}

void Session::switch_display(int32_t display) const {
  const auto size = config()
                        ->read([&](const client::SessionConfig& c) { return c.get_custom_resolution(display); })
                        .value_or(std::pair<int32_t, int32_t>{0, 0});
  message::Message sw;
  auto& sd = sw.mut_misc().mut_switch_display();
  sd.display = display;
  sd.width = size.first;
  sd.height = size.second;
  send_message(std::move(sw));
  message::Message cap;
  cap.mut_misc().mut_capture_displays().set = {display};
  send_message(std::move(cap));
}

void Session::restart_remote_device() const {
  const auto at = now();
  config()->write([&](client::SessionConfig& c) {
    c.restart_requested = true;
    c.restart_time = at;
    // Queued under the lock, so the error reporting never sees the message before the mark.
    message::Message msg;
    msg.mut_misc().set_restart_remote_device(true);
    send_message(std::move(msg));
    return 0;
  });
}

}  // namespace client::session
