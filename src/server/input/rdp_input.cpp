#include "server/input/rdp_input.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <mutex>
#include <vector>

#include "channel/slot.h"
#include "server/input/uinput/key_map.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace server::rdp_input {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::rdp_input::client";
constexpr const char* kDestination = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr int kCallTimeoutMs = 1000;

constexpr int32_t kBtnLeft = 272, kBtnRight = 273, kBtnMiddle = 274;
constexpr int32_t kKeyLeftShift = 42, kKeyInsert = 110;

using wyq_common::make_error;
using wyq_common::Result;

// The fixed (session handle, empty options) head of every request, then `rest`.
// Null when the handle is not an object path (nothing is consumed then).
GVariant* request_args(const std::string& session, GVariant* const* rest, size_t n) {
  if (!g_variant_is_object_path(session.c_str())) return nullptr;
  std::vector<GVariant*> children;
  children.push_back(g_variant_new_object_path(session.c_str()));
  children.push_back(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  for (size_t i = 0; i < n; ++i) children.push_back(rest[i]);
  return g_variant_new_tuple(children.data(), children.size());
}

Result<void> call(const BusConnection& bus, const std::string& session, const char* method,
                  std::vector<GVariant*> rest) {
  auto* conn = static_cast<GDBusConnection*>(bus.get());
  if (!conn) {
    for (GVariant* v : rest) g_variant_unref(g_variant_ref_sink(v));
    return make_error(fmt::format("{}: no portal bus connection", method));
  }
  GVariant* args = request_args(session, rest.data(), rest.size());
  if (!args) {
    for (GVariant* v : rest) g_variant_unref(g_variant_ref_sink(v));
    return make_error(fmt::format("{}: the portal session handle is not an object path", method));
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, kDestination, kPath, kInterface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "unknown D-Bus error";
    if (error) g_error_free(error);
    return make_error(std::move(text));
  }
  g_variant_unref(reply);
  return {};
}

channel::Slot<std::function<bool(const std::string&)>>& setter_slot() {
  static auto* s = new channel::Slot<std::function<bool(const std::string&)>>;
  return *s;
}

bool set_clipboard(const std::string& text) {
  const auto setter = setter_slot().get();
  if (!setter) {
    WLOG_ERROR("No clipboard setter for the portal keyboard's paste");
    return false;
  }
  return setter(text);
}

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

bool all_printable_ascii(std::string_view text) {
  for (char ch : text) {
    if (!printable_ascii(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

BusConnection bus_of(std::shared_ptr<kestrel::wayland::pipewire::PortalConnection> portal) {
  if (!portal || !*portal) return nullptr;
  GDBusConnection* conn = portal->get();
  return BusConnection(std::move(portal), conn);
}

Result<BusConnection> open_bus_at(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (!conn) {
    std::string text = error ? error->message : "cannot connect to the bus";
    if (error) g_error_free(error);
    return make_error(std::move(text));
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return BusConnection(conn, [](void* p) {
    auto* c = static_cast<GDBusConnection*>(p);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  });
}

Result<void> notify_pointer_motion_absolute(const BusConnection& bus, const std::string& session, uint32_t stream,
                                            double x, double y) {
  return call(bus, session, "NotifyPointerMotionAbsolute",
              {g_variant_new_uint32(stream), g_variant_new_double(x), g_variant_new_double(y)});
}
Result<void> notify_pointer_motion(const BusConnection& bus, const std::string& session, double dx, double dy) {
  return call(bus, session, "NotifyPointerMotion", {g_variant_new_double(dx), g_variant_new_double(dy)});
}
Result<void> notify_pointer_button(const BusConnection& bus, const std::string& session, int32_t button,
                                   uint32_t state) {
  return call(bus, session, "NotifyPointerButton", {g_variant_new_int32(button), g_variant_new_uint32(state)});
}
Result<void> notify_pointer_axis(const BusConnection& bus, const std::string& session, double dx, double dy) {
  return call(bus, session, "NotifyPointerAxis", {g_variant_new_double(dx), g_variant_new_double(dy)});
}
Result<void> notify_keyboard_keycode(const BusConnection& bus, const std::string& session, int32_t keycode,
                                     uint32_t state) {
  return call(bus, session, "NotifyKeyboardKeycode", {g_variant_new_int32(keycode), g_variant_new_uint32(state)});
}
Result<void> notify_keyboard_keysym(const BusConnection& bus, const std::string& session, int32_t keysym,
                                    uint32_t state) {
  return call(bus, session, "NotifyKeyboardKeysym", {g_variant_new_int32(keysym), g_variant_new_uint32(state)});
}

void set_clipboard_setter(std::function<bool(const std::string&)> setter) {
  setter_slot().set(std::move(setter));
}

void input_text_via_clipboard(const BusConnection& bus, const std::string& session, const std::string& text) {
  if (!set_clipboard(text)) return;
  if (auto r = notify_keyboard_keycode(bus, session, kKeyLeftShift, 1); !r) {
    WLOG_ERROR("input_text_via_clipboard: failed to press Shift: {}", r.error().message);
    return;
  }
  if (auto r = notify_keyboard_keycode(bus, session, kKeyInsert, 1); !r) {
    WLOG_ERROR("input_text_via_clipboard: failed to press Insert: {}", r.error().message);
    (void)notify_keyboard_keycode(bus, session, kKeyLeftShift, 0);
    return;
  }
  if (auto r = notify_keyboard_keycode(bus, session, kKeyInsert, 0); !r) {
    WLOG_ERROR("input_text_via_clipboard: failed to release Insert: {}", r.error().message);
  }
  if (auto r = notify_keyboard_keycode(bus, session, kKeyLeftShift, 0); !r) {
    WLOG_ERROR("input_text_via_clipboard: failed to release Shift: {}", r.error().message);
  }
}

// ---- keyboard ----

Result<void> RdpInputKeyboard::send_keysym(char32_t keysym, bool pressed) {
  WLOG_TRACE("send_keysym: calling notify_keyboard_keysym, keysym={:#x}, state={}", static_cast<uint32_t>(keysym),
             pressed ? 1 : 0);
  auto r = notify_keyboard_keysym(connection_, session_handle_, static_cast<int32_t>(keysym), pressed ? 1 : 0);
  if (r) WLOG_TRACE("send_keysym: notify_keyboard_keysym succeeded");
  return r;
}

Result<void> RdpInputKeyboard::handle_key(bool pressed, const marlow::Key& key) {
  int32_t code = 0;
  if (auto raw = key.raw_code()) {
    // Below 8 there is no input event code: such a key is refused, not sent as a negative code.
    if (*raw < 8) return make_error(fmt::format("Raw key code {} has no input event code", *raw));
    code = *raw == 134 ? 125 : static_cast<int32_t>(*raw) - 8;
  } else {
    auto mapped = uinput::map_key(key);
    if (!mapped) return {};
    code = mapped->code;
  }
  auto r = notify_keyboard_keycode(connection_, session_handle_, code, pressed ? 1 : 0);
  if (!r) {
    if (pressed) {
      WLOG_ERROR("handle_key: failed to press key: {}", r.error().message);
    } else {
      WLOG_ERROR("handle_key: failed to release key: {}", r.error().message);
    }
  }
  return r;
}

bool* RdpInputKeyboard::flag_of(const marlow::Key& key) {
  using marlow::NamedKey;
  bool* flag = nullptr;
  if (const NamedKey* n = key.named()) {
    switch (*n) {
      case NamedKey::Shift: flag = &modifiers_.shift; break;
      case NamedKey::RightShift: flag = &modifiers_.right_shift; break;
      case NamedKey::Control: flag = &modifiers_.control; break;
      case NamedKey::RightControl: flag = &modifiers_.right_control; break;
      case NamedKey::Alt: flag = &modifiers_.alt; break;
      case NamedKey::RightAlt: flag = &modifiers_.right_alt; break;
      case NamedKey::Command:
      case NamedKey::Meta:
      case NamedKey::Super:
      case NamedKey::Windows: flag = &modifiers_.meta; break;
      case NamedKey::RWin: flag = &modifiers_.rwin; break;
      default: break;
    }
  } else if (auto raw = key.raw_code()) {
    switch (*raw) {
      case 50: flag = &modifiers_.shift; break;
      case 62: flag = &modifiers_.right_shift; break;
      case 37: flag = &modifiers_.control; break;
      case 105: flag = &modifiers_.right_control; break;
      case 64: flag = &modifiers_.alt; break;
      case 108: flag = &modifiers_.right_alt; break;
      case 133: flag = &modifiers_.meta; break;
      case 134: flag = &modifiers_.rwin; break;
      default: break;
    }
  }
  return flag;
}

void RdpInputKeyboard::set_flag(const marlow::Key& key, bool value) {
  if (bool* flag = flag_of(key)) *flag = value;
}

void RdpInputKeyboard::tap_keysym(char32_t c) {
  if (auto r = send_keysym(c, true); !r) WLOG_ERROR("Failed to send keysym down: {}", r.error().message);
  if (auto r = send_keysym(c, false); !r) WLOG_ERROR("Failed to send keysym up: {}", r.error().message);
}

void RdpInputKeyboard::key_sequence(std::string_view text) {
  if (text.empty()) return;
  if (!all_printable_ascii(text)) {
    input_text_via_clipboard(connection_, session_handle_, std::string(text));
    return;
  }
  for (char ch : text) tap_keysym(static_cast<unsigned char>(ch));
}

marlow::InjectResult RdpInputKeyboard::key_down(marlow::Key key) {
  if (auto c = key.layout_char()) {
    if (printable_ascii(*c)) return send_keysym(*c, true);
    input_text_via_clipboard(connection_, session_handle_, text::utf8_of(*c));
    return {};
  }
  if (auto r = handle_key(true, key); !r) return r;
  set_flag(key, true);
  return {};
}

void RdpInputKeyboard::key_up(marlow::Key key) {
  set_flag(key, false);
  if (auto c = key.layout_char()) {
    if (!printable_ascii(*c)) return;
    if (auto r = send_keysym(*c, false); !r) WLOG_ERROR("Failed to send keysym up: {}", r.error().message);
    return;
  }
  if (auto r = handle_key(false, key); !r) WLOG_ERROR("Failed to handle key up: {}", r.error().message);
}

void RdpInputKeyboard::key_click(marlow::Key key) {
  if (auto c = key.layout_char()) {
    if (printable_ascii(*c)) {
      tap_keysym(*c);
    } else {
      input_text_via_clipboard(connection_, session_handle_, text::utf8_of(*c));
    }
    return;
  }
  if (auto r = handle_key(true, key); !r) {
    WLOG_ERROR("Failed to handle key down: {}", r.error().message);
  } else {
    set_flag(key, true);
  }
  set_flag(key, false);
  if (auto r = handle_key(false, key); !r) WLOG_ERROR("Failed to handle key up: {}", r.error().message);
}

bool RdpInputKeyboard::get_key_state(marlow::Key key) {
  // Flags of the keys this back-end pressed; locks and everything else read false.
  const bool* flag = flag_of(key);
  return flag && *flag;
}

// ---- mouse ----

void RdpInputMouse::mouse_move_to(int32_t x, int32_t y) {
  const double s = divisor();
  (void)notify_pointer_motion_absolute(connection_, session_handle_, stream_node(), x / s - origin_x(),
                                       y / s - origin_y());
}

void RdpInputMouse::mouse_move_relative(int32_t dx, int32_t dy) {
  const double s = divisor();
  (void)notify_pointer_motion(connection_, session_handle_, dx / s, dy / s);
}

void RdpInputMouse::button(marlow::MouseButton button, uint32_t state) {
  int32_t code = 0;
  switch (button) {
    case marlow::MouseButton::Left: code = kBtnLeft; break;
    case marlow::MouseButton::Middle: code = kBtnMiddle; break;
    case marlow::MouseButton::Right: code = kBtnRight; break;
    default: return;
  }
  (void)notify_pointer_button(connection_, session_handle_, code, state);
}

marlow::InjectResult RdpInputMouse::mouse_down(marlow::MouseButton b) {
  button(b, 1);
  return {};
}
void RdpInputMouse::mouse_up(marlow::MouseButton b) { button(b, 0); }
void RdpInputMouse::mouse_click(marlow::MouseButton b) {
  (void)mouse_down(b);
  mouse_up(b);
}
void RdpInputMouse::mouse_scroll_x(int32_t length) {
  (void)notify_pointer_axis(connection_, session_handle_, static_cast<double>(length), 0.0);
}
void RdpInputMouse::mouse_scroll_y(int32_t length) {
  (void)notify_pointer_axis(connection_, session_handle_, 0.0, static_cast<double>(length));
}

}  // namespace server::rdp_input
