#pragma once

// The input family of a connection: the peer's mouse, key and pointer-device
// events go to the connection's input queue when the session and its permissions
// allow them, and the input thread drains that queue. Runs on the connection's
// task (the queue is the one way to the input thread); the connection holds it
// and outlives it.

#include <functional>
#include <utility>

#include <asio/awaitable.hpp>

#include "server/connection/input/input_state.h"
#include "server/connection/port.h"
#include "whiteboard/client_hooks.h"

namespace server {

class InputHandler {
 public:
  // Runs the input of one connection until its queue closes.
  using InputThread = std::function<void(channel::MailboxReceiver<InputItem>, QueueSender)>;

  explicit InputHandler(ConnectionPort& port) : port_(port) {}

  InputState& state() { return state_; }
  const InputState& state() const { return state_; }

  asio::awaitable<bool> on_mouse_event(message::MouseEvent event);
  asio::awaitable<bool> on_key_event(message::KeyEvent event);
  asio::awaitable<bool> on_pointer_device_event(message::PointerDeviceEvent event);
  // The peer's keys and mouse may reach the desktop.
  bool enabled() const;
  // The peer's own pointer is drawn beside the local one, or no longer; where the
  // overlay has no X server to draw on, the peer is told when it asks for it.
  asio::awaitable<void> show_my_cursor(bool on);
  // What the peer's drawn pointer asks of the system; by default the system's own answers.
  void use_whiteboard(whiteboard::client::Hooks hooks) { whiteboard_ = std::move(hooks); }
  // Hands the queue to a thread of its own; without an input thread the queue is drained.
  void start_thread(InputThread input_thread, QueueSender main);

  // ---- keys ----
  static bool is_modifier_control_key(const message::KeyEvent& event);
  void forget_pressed_key(const PlatformKey& key, int32_t side);
  static void queue_key_event(channel::MailboxSender<InputItem>& input, message::KeyEvent event, bool click);

 private:
  MouseInput mouse_input(message::MouseEvent event, bool allowed) const;

  ConnectionPort& port_;
  InputState state_;
  whiteboard::client::Hooks whiteboard_;
};

}  // namespace server
