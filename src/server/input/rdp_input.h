#pragma once

// Input through the desktop portal's RemoteDesktop session: keyboard and mouse
// back-ends of the simulator that ask the portal, over the session's bus
// connection, to emit each event.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrel/wayland/portal.h"
#include "marlow/marlow.h"
#include "wyq_common/error.h"

namespace server::rdp_input {

// One capture stream of the portal session: its size comes first.
struct PortalStream {
  uint64_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  uint64_t node_id = 0;
};

// The bus connection is shared with the portal session; the pointer it holds is
// the session's GDBusConnection (an aliasing pointer that keeps its owner alive).
using BusConnection = std::shared_ptr<void>;
// The capture's portal connection as the back-ends take it.
BusConnection bus_of(std::shared_ptr<kestrel::wayland::pipewire::PortalConnection> portal);
// A message-bus connection of its own at `address` (tests, tools).
wyq_common::Result<BusConnection> open_bus_at(const std::string& address);

// The back-ends' requests, each one blocking call of 1000 ms at most. The first
// two arguments (session handle, empty options) are added here.
wyq_common::Result<void> notify_pointer_motion_absolute(const BusConnection& bus, const std::string& session,
                                                        uint32_t stream, double x, double y);
wyq_common::Result<void> notify_pointer_motion(const BusConnection& bus, const std::string& session, double dx,
                                               double dy);
wyq_common::Result<void> notify_pointer_button(const BusConnection& bus, const std::string& session, int32_t button,
                                               uint32_t state);
wyq_common::Result<void> notify_pointer_axis(const BusConnection& bus, const std::string& session, double dx,
                                             double dy);
wyq_common::Result<void> notify_keyboard_keycode(const BusConnection& bus, const std::string& session, int32_t keycode,
                                                 uint32_t state);
wyq_common::Result<void> notify_keyboard_keysym(const BusConnection& bus, const std::string& session, int32_t keysym,
                                                uint32_t state);

// The paste of text that keysyms cannot carry: clipboard, then Shift+Insert.
// The server's start sets the input service's setter over its input record (the
// portal keyboard sits in the process's simulator, beside no record); tests
// replace it. None set: nothing is pasted.
void set_clipboard_setter(std::function<bool(const std::string&)> setter);
void input_text_via_clipboard(const BusConnection& bus, const std::string& session, const std::string& text);

class RdpInputKeyboard final : public marlow::KeyboardControl {
 public:
  struct Modifiers {
    bool shift = false, right_shift = false, control = false, right_control = false;
    bool alt = false, right_alt = false, meta = false, rwin = false;
    bool operator==(const Modifiers&) const = default;
  };
  RdpInputKeyboard(BusConnection connection, std::string session_handle)
      : connection_(std::move(connection)), session_handle_(std::move(session_handle)) {}
  const BusConnection& connection() const { return connection_; }
  const std::string& session_handle() const { return session_handle_; }
  const Modifiers& modifiers() const { return modifiers_; }

  const std::any as_any() const override { return this; }
  std::any as_any_mut() override { return this; }
  void key_sequence(std::string_view text) override;
  marlow::InjectResult key_down(marlow::Key key) override;
  void key_up(marlow::Key key) override;
  void key_click(marlow::Key key) override;
  bool get_key_state(marlow::Key key) override;

 private:
  wyq_common::Result<void> send_keysym(char32_t keysym, bool pressed);
  wyq_common::Result<void> handle_key(bool pressed, const marlow::Key& key);
  void tap_keysym(char32_t c);
  bool* flag_of(const marlow::Key& key);
  void set_flag(const marlow::Key& key, bool value);

  BusConnection connection_;
  std::string session_handle_;
  Modifiers modifiers_;
};

// Positions go to the first capture stream, scaled where the portal wants
// scaled units.
class RdpInputMouse final : public marlow::MouseControl {
 public:
  RdpInputMouse(BusConnection connection, std::string session_handle, PortalStream stream,
                std::pair<uint64_t, uint64_t> recorded_size, std::optional<double> scale)
      : connection_(std::move(connection)),
        session_handle_(std::move(session_handle)),
        stream_(stream),
        recorded_size_(recorded_size),
        scale_(scale) {}
  const BusConnection& connection() const { return connection_; }
  const std::string& session_handle() const { return session_handle_; }
  // The PipeWire node id of the stream, as the portal names it.
  uint32_t stream_node() const { return static_cast<uint32_t>(stream_.node_id); }
  double origin_x() const { return static_cast<double>(stream_.x); }
  double origin_y() const { return static_cast<double>(stream_.y); }
  std::pair<uint64_t, uint64_t> stream_size() const { return {stream_.width, stream_.height}; }
  std::pair<uint64_t, uint64_t> recorded_size() const { return recorded_size_; }
  // Absent means 1.0.
  std::optional<double> scale() const { return scale_; }

  const std::any as_any() const override { return this; }
  std::any as_any_mut() override { return this; }
  void mouse_move_to(int32_t x, int32_t y) override;
  void mouse_move_relative(int32_t dx, int32_t dy) override;
  marlow::InjectResult mouse_down(marlow::MouseButton button) override;
  void mouse_up(marlow::MouseButton button) override;
  void mouse_click(marlow::MouseButton button) override;
  void mouse_scroll_x(int32_t length) override;
  void mouse_scroll_y(int32_t length) override;

 private:
  double divisor() const { return scale_.value_or(1.0); }
  void button(marlow::MouseButton button, uint32_t state);

  BusConnection connection_;
  std::string session_handle_;
  PortalStream stream_;
  std::pair<uint64_t, uint64_t> recorded_size_;
  std::optional<double> scale_;
};

}  // namespace server::rdp_input
