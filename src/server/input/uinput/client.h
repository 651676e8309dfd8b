#pragma once

// The session server's side of the root service's virtual keyboard and mouse:
// back-ends of the input simulator that send each operation as a request over
// their own "_uinput_keyboard" / "_uinput_mouse" channel. Each client owns a
// single-threaded event loop on which its exchanges run to completion.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/connection.h"
#include "ipc/data.h"
#include "kestrel/wayland/display.h"
#include "kestrel/wayland/placement.h"
#include "marlow/marlow.h"
#include "server/display/display_layout.h"
#include "server/input/uinput/layout/cache.h"
#include "server/input/uinput/modifier_snapshot.h"
#include "wyq_common/error.h"

namespace server::uinput {

using wyq_common::Result;

inline constexpr uint64_t kUinputConnectMs = 1000;
inline constexpr uint64_t kKeyStateWaitMs = 1000;
inline constexpr uint64_t kRefreshWaitMs = 1000;
// A wheel event moves at most this many notches, as on X11.
inline constexpr int32_t kMaxWheelNotches = 64;
// Characters of one typed text; the rest is dropped with a log line.
inline constexpr size_t kMaxSequenceChars = 4096;

ipc::Key to_ipc_key(const marlow::Key& key);
ipc::MouseButton to_ipc_button(marlow::MouseButton button);
// Log form of a keyboard request: characters and texts never appear.
std::string redacted_debug(const ipc::DataKeyboard& request);

// One connection and the loop its socket belongs to.
class UinputChannel {
 public:
  UinputChannel(std::unique_ptr<asio::io_context> io, ipc::Connection conn);
  // Connects to `postfix` within `ms` on a fresh loop.
  static Result<UinputChannel> connect(std::string_view postfix, uint64_t ms = kUinputConnectMs);

  Result<void> send(const ipc::Data& data);
  // One message within `ms`: a value, no message, or an error (the time-out included).
  Result<std::optional<ipc::Data>> next_timeout(uint64_t ms);

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<ipc::Connection> conn_;
};

class UInputKeyboard final : public marlow::KeyboardControl {
 public:
  explicit UInputKeyboard(UinputChannel channel) : channel_(std::move(channel)) {}

  const std::any as_any() const override { return this; }
  std::any as_any_mut() override { return this; }
  void key_sequence(std::string_view text) override;
  marlow::InjectResult key_down(marlow::Key key) override;
  void key_up(marlow::Key key) override;
  void key_click(marlow::Key key) override;
  bool get_key_state(marlow::Key key) override;

  Result<bool> request_key_state(const marlow::Key& key);
  Result<ModifierSnapshot> query_modifier_snapshot();
  Result<void> press_combo(char32_t c, const layout::KeyStroke& combo);
  Result<void> release_char(char32_t c);
  Result<void> release_combo(const layout::KeyStroke& combo);
  Result<void> type_text_with_layout(std::string_view text);

  const std::map<char32_t, layout::KeyStroke>& held_chars() const { return held_chars_; }

 private:
  Result<void> send(const ipc::DataKeyboard& request);
  void plain_send(const ipc::DataKeyboard& request);
  Result<void> repress(const layout::KeyStroke& combo);

  UinputChannel channel_;
  std::map<char32_t, layout::KeyStroke> held_chars_;
};

class UInputMouse final : public marlow::MouseControl {
 public:
  explicit UInputMouse(UinputChannel channel) : channel_(std::move(channel)) {}

  const std::any as_any() const override { return this; }
  std::any as_any_mut() override { return this; }
  void mouse_move_to(int32_t x, int32_t y) override;
  void mouse_move_relative(int32_t dx, int32_t dy) override;
  marlow::InjectResult mouse_down(marlow::MouseButton button) override;
  void mouse_up(marlow::MouseButton button) override;
  void mouse_click(marlow::MouseButton button) override;
  void mouse_scroll_x(int32_t length) override;
  void mouse_scroll_y(int32_t length) override;

  // Has the root service rebuild the device with the range it stores.
  Result<void> refresh();

 private:
  void plain_send(const ipc::DataMouse& request);

  UinputChannel channel_;
};

// The clients of the server start; nothing is made when either channel fails.
struct UinputClients {
  std::unique_ptr<UInputKeyboard> keyboard;
  std::unique_ptr<UInputMouse> mouse;
};
Result<UinputClients> create_uinput_clients();
// The server start's step on Wayland in the session server: creates both clients
// and installs them into the shared simulator. A failure is only noted. Into the
// process-wide simulator, not a parameter: it is the one injector every
// connection's input thread and the lock screen use (THREADS.md).
void install_uinput_clients();
// The start's virtual-device step: the clients, then (on a thread of its own)
// the virtual mouse's first range from the compositor's outputs, stored in the
// server's `layouts`.
void start_uinput_devices(display_service::LayoutRecordsPtr layouts);
// A mover of the local pointer for the capture's stream placement.
std::unique_ptr<kestrel::wayland::pipewire::PointerMover> make_pointer_mover();
// Seam for the start's layout refresh (the cache's refresh by default).
void set_layout_refresh_starter(std::function<void()> starter);

// The installed mouse back-end's refresh: success without a custom mouse, an
// error when it is another kind of back-end. Takes the simulator's lock.
Result<void> refresh_installed_mouse(marlow::SharedMarlow& simulator);

}  // namespace server::uinput

namespace server::input_service {

// Sends the desktop rectangle to "_uinput_control", waits for any answer, then
// refreshes the installed uinput mouse on a worker thread.
asio::awaitable<wyq_common::Result<void>> update_uinput_mouse_resolution(int32_t minx, int32_t maxx, int32_t miny,
                                                                         int32_t maxy);
// The same with a desktop rectangle: the display layout's mouse-range update.
asio::awaitable<wyq_common::Result<void>> update_uinput_mouse_range(kestrel::wayland::display::DesktopRect rect);

}  // namespace server::input_service
