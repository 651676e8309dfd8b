// The peer's mouse, key and pointer-device events, and the keys the session holds.

#include "server/connection/input/input_handler.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ipc/server.h"
#include "platform/session.h"
#include "platform/thread.h"
#include "server/core/background.h"
#include "server/display/display_service.h"
#include "server/login/login_record.h"
#include "whiteboard/client.h"

namespace server {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
void note_click() { ipc::CLICK_TIME().exchange(now_ms()); }
void note_mouse_move() { ipc::MOUSE_MOVE_TIME().exchange(now_ms()); }

// X key codes of the eight side modifiers: Shift, Control, Alt and Super, left then right.
constexpr uint32_t kModifierKeyCodes[] = {50, 62, 37, 105, 64, 108, 133, 134};

// The modifier a mapped or translated key event presses, if it is one.
std::optional<PlatformKey> tracked_modifier(const message::KeyEvent& e) {
  std::optional<uint32_t> code;
  if (e.mode == message::KeyboardMode::Map) {
    code = e.has_chr() ? e.chr() : 0;
  } else if (e.mode == message::KeyboardMode::Translate && e.has_chr()) {
    code = e.chr() & 0xFFFF;
  }
  if (!code) return std::nullopt;
  for (uint32_t m : kModifierKeyCodes) {
    if (m == *code) return PlatformKey{PlatformKey::Kind::Raw, m};
  }
  return std::nullopt;
}

bool may_record_press(const message::KeyEvent& e) {
  if (InputHandler::is_modifier_control_key(e)) return false;
  return e.has_control_key() || e.has_chr() || e.union_case() == message::KeyEvent::UnionCase::kNone;
}

constexpr std::string_view kNoXwaylandText =
    "This feature is not supported on native Wayland, please install XWayland or switch to X11.";

// The overlays the whiteboard client starts are reaped with the server's other children.
whiteboard::client::Hooks tracking_children(whiteboard::client::Hooks hooks) {
  if (!hooks.track_child) {
    hooks.track_child = [](pid_t pid) {
      CHILD_PROCESSES().with([&](std::vector<pid_t>& pids) { pids.push_back(pid); });
    };
  }
  return hooks;
}

// The Xwayland the overlay would draw on: the one its own user runs, since a
// root server's overlay runs as the desktop user and another user's X server
// would not let it in.
std::optional<std::string> overlay_xwayland(const whiteboard::client::Hooks& hooks) {
  auto endpoint = whiteboard::client::overlay_endpoint(hooks);
  if (!endpoint) return std::nullopt;
  return platform::linux::xwayland_display_of_user(endpoint->uid);
}

}  // namespace

bool InputHandler::enabled() const {
  const Permissions& p = port_.permissions();
  return p.keyboard && !p.disable_keyboard;
}

MouseInput InputHandler::mouse_input(message::MouseEvent event, bool allowed) const {
  const auto& login = port_.login_request();
  const std::string my_id = login ? login->my_id : "";
  const std::string platform = login ? login->my_platform : "";
  return MouseInput{.event = std::move(event),
                    .conn_id = port_.id(),
                    .name = login ? login->my_name : "",
                    .argb = peer_colour(my_id, platform),
                    .draw_cursor = allowed ? state_.show_my_cursor : true,
                    .input_allowed = allowed};
}

asio::awaitable<bool> InputHandler::on_mouse_event(message::MouseEvent event) {
  if (port_.views_camera()) co_return true;
  // Moves and presses carry a position on the shown display; the injection wants
  // it in the desktop, where a second monitor does not start at 0.
  if (const int32_t type = event.mask & 7, shown = port_.shown_display(); type <= 2 && shown >= 0) {
    std::tie(event.x, event.y) = display_service::desktop_point_on_display(
        display_service::display_infos(port_.displays()), static_cast<size_t>(shown), event.x, event.y);
  }
  if (enabled()) {
    if (event.mask == 10) {
      note_click();
    } else {
      note_mouse_move();
    }
    (void)state_.tx_input.push(mouse_input(std::move(event), true));
  } else if (state_.show_my_cursor) {
    // Drawn beside the local pointer, never moving it.
    (void)state_.tx_input.push(mouse_input(std::move(event), false));
  } else {
    co_return true;
  }
  port_.note_input();
  co_return true;
}

asio::awaitable<bool> InputHandler::on_key_event(message::KeyEvent event) {
  if (port_.views_camera()) co_return true;
  if (!enabled()) {
    port_.note_input();
    co_return true;
  }
  if (event.has_control_key() &&
      (event.control_key() == message::ControlKey::Return || event.control_key() == message::ControlKey::NumpadEnter)) {
    note_click();
  }
  note_mouse_move();
  const auto modifier = tracked_modifier(event);
  if (modifier) forget_pressed_key(*modifier, 0);
  bool click = false;
  if ((event.down || event.press) && !modifier) click = may_record_press(event);
  queue_key_event(state_.tx_input, std::move(event), click);
  port_.note_input();
  co_return true;
}

asio::awaitable<bool> InputHandler::on_pointer_device_event(message::PointerDeviceEvent event) {
  if (port_.views_camera()) co_return true;
  if (enabled()) {
    note_mouse_move();
    (void)state_.tx_input.push(PointerInput{.event = std::move(event), .conn_id = port_.id()});
  }
  port_.note_input();
  co_return true;
}

asio::awaitable<void> InputHandler::show_my_cursor(bool on) {
  state_.show_my_cursor = on;
  if (platform::linux::detect_display_server() == "wayland" && !overlay_xwayland(whiteboard_)) {
    if (on) {
      message::Message msg;
      auto& box = msg.mut_message_box();
      box.msgtype = "nook-nocancel-hasclose";
      box.title = "Show my cursor";
      box.text = std::string(kNoXwaylandText);
      co_await port_.send(msg);
    }
    co_return;
  }
  if (on) {
    whiteboard::client::register_peer(whiteboard::peer_key(port_.id()), tracking_children(whiteboard_));
  } else {
    whiteboard::client::unregister_peer(whiteboard::peer_key(port_.id()));
  }
}

void InputHandler::start_thread(InputThread input_thread, QueueSender main) {
  platform::spawn_detached_thread(
      [input = std::move(input_thread), rx = std::move(*state_.rx_input), main = std::move(main)]() mutable {
        if (input) {
          input(std::move(rx), std::move(main));
        } else {
          while (rx.pop_blocking()) {
          }
        }
      });
  state_.rx_input.reset();
}

// ---- keys ----

bool InputHandler::is_modifier_control_key(const message::KeyEvent& event) {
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

void InputHandler::forget_pressed_key(const PlatformKey& key, int32_t side) {
  state_.pressed_keys.erase({key, side});
}

void InputHandler::queue_key_event(channel::MailboxSender<InputItem>& input, message::KeyEvent event, bool click) {
  // A gone input side drops the event; the peer is not told.
  (void)input.push(KeyInput{.event = std::move(event), .click = click});
}

}  // namespace server
