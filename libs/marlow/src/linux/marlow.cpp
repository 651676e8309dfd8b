#include "marlow/marlow.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "marlow/key_context.h"
#include "marlow/leds.h"
#include "marlow/xdo_ops.h"
#include "platform/session.h"
#include "wyq_common/log.h"
#include "xdo_stub/xdo_stub.h"

namespace marlow {
namespace {

constexpr std::string_view kLogTarget = "marlow::linux::nix_impl";
constexpr Window kCurrentWindow = 0;
constexpr int kSideButtons = 9;

XdoOps make_default_ops() {
  XdoOps ops{};
  ops.xdo_new = xdo_stub::xdo_new;
  ops.xdo_free = xdo_stub::xdo_free;
  ops.send_keysequence_window_down = xdo_stub::xdo_send_keysequence_window_down;
  ops.send_keysequence_window_up = xdo_stub::xdo_send_keysequence_window_up;
  ops.enter_text_window = xdo_stub::xdo_enter_text_window;
  ops.click_window = xdo_stub::xdo_click_window;
  ops.mouse_down = xdo_stub::xdo_mouse_down;
  ops.mouse_up = xdo_stub::xdo_mouse_up;
  ops.move_mouse = xdo_stub::xdo_move_mouse;
  ops.move_mouse_relative = xdo_stub::xdo_move_mouse_relative;
  ops.get_input_state = xdo_stub::xdo_get_input_state;
  return ops;
}

xdo* as_xdo(void* p) { return static_cast<xdo*>(p); }

// The pointer needs 9 buttons for the back and forward side buttons.
void check_button_map() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    WLOG_WARN("XOpenDisplay failed, cannot check button map");
    return;
  }
  unsigned char map[32];
  const int buttons = XGetPointerMapping(dpy, map, 32);
  XCloseDisplay(dpy);
  if (buttons < 0) {
    WLOG_WARN("XGetPointerMapping failed (returned {})", buttons);
  } else if (buttons < kSideButtons) {
    WLOG_WARN(
        "X11 pointer has only {} buttons (need {}); back/forward side buttons may not work until a device with more "
        "buttons is added",
        buttons, kSideButtons);
  } else {
    WLOG_INFO("X11 pointer has {} buttons, side buttons supported", buttons);
  }
}

}  // namespace

const XdoOps& default_xdo_ops() {
  static const XdoOps ops = make_default_ops();
  return ops;
}
XdoOps& xdo_ops() {
  static XdoOps ops = default_xdo_ops();
  return ops;
}

Marlow::Marlow() = default;
Marlow::Marlow(Marlow&& other) noexcept
    : is_x11(other.is_x11),
      delay_us(other.delay_us),
      key_context_(std::move(other.key_context_)),
      xdo_(std::exchange(other.xdo_, nullptr)),
      keyboard_(std::move(other.keyboard_)),
      mouse_(std::move(other.mouse_)) {}
Marlow& Marlow::operator=(Marlow&& other) noexcept {
  if (this != &other) {
    if (xdo_) xdo_ops().xdo_free(as_xdo(xdo_));
    is_x11 = other.is_x11;
    delay_us = other.delay_us;
    key_context_ = std::move(other.key_context_);
    xdo_ = std::exchange(other.xdo_, nullptr);
    keyboard_ = std::move(other.keyboard_);
    mouse_ = std::move(other.mouse_);
  }
  return *this;
}
Marlow::~Marlow() {
  if (xdo_) xdo_ops().xdo_free(as_xdo(xdo_));
}

Marlow Marlow::create() {
  Marlow m;
  m.is_x11 = platform::linux::detect_display_server() != "wayland";
  if (m.is_x11) m.key_context_ = KeyContext::open();
  m.xdo_ = xdo_ops().xdo_new(nullptr);
  if (!m.xdo_) {
    WLOG_WARN("Failed to create xdo context, xdo functions will be disabled");
  } else {
    WLOG_INFO("xdo context created successfully");
    if (std::getenv("DISPLAY")) check_button_map();
  }
  m.delay_us = 12000;
  return m;
}

Marlow Marlow::detached() {
  Marlow m;
  m.is_x11 = false;
  return m;
}

Marlow Marlow::assemble(std::unique_ptr<KeyContext> context, void* xdo_context, bool on_x11) {
  Marlow m;
  m.is_x11 = on_x11;
  m.key_context_ = std::move(context);
  m.xdo_ = xdo_context;
  return m;
}

void Marlow::set_custom_keyboard(std::unique_ptr<KeyboardControl> keyboard) {
  // The old back-end goes before the new one can be used.
  keyboard_.reset();
  keyboard_ = std::move(keyboard);
}
void Marlow::set_custom_mouse(std::unique_ptr<MouseControl> mouse) {
  mouse_.reset();
  mouse_ = std::move(mouse);
}

bool Marlow::context_key(const Key& key, bool press) {
  if (!key_context_) return false;
  if (auto c = key.layout_char()) return key_context_->char_event(*c, press);
  auto code = x_keycode(key);
  if (!code) return false;
  return key_context_->key_event(*code, press);
}

void Marlow::xdo_key(const Key& key, bool press) {
  if (!xdo_) return;
  const std::string name = xdo_keysym_name(key);
  if (name.empty()) return;
  auto send = press ? xdo_ops().send_keysequence_window_down : xdo_ops().send_keysequence_window_up;
  send(as_xdo(xdo_), kCurrentWindow, name.c_str(), delay_us);
}

void Marlow::key_sequence(std::string_view text) {
  if (!is_x11) {
    if (keyboard_) return keyboard_->key_sequence(text);
    WLOG_WARN("Marlow::key_sequence: no custom_keyboard set for Wayland!");
    return;
  }
  // libxdo takes a C string: a NUL inside would cut the text short.
  if (!xdo_ || text.find('\0') != std::string_view::npos) return;
  const std::string copy(text);
  xdo_ops().enter_text_window(as_xdo(xdo_), kCurrentWindow, copy.c_str(), delay_us);
}

InjectResult Marlow::key_down(Key key) {
  if (!is_x11) {
    if (keyboard_) return keyboard_->key_down(key);
    WLOG_WARN("Marlow::key_down: no custom_keyboard set for Wayland!");
    return {};
  }
  if (!context_key(key, true)) xdo_key(key, true);
  return {};
}

void Marlow::key_up(Key key) {
  if (!is_x11) {
    if (keyboard_) return keyboard_->key_up(key);
    WLOG_WARN("Marlow::key_up: no custom_keyboard set for Wayland!");
    return;
  }
  if (!context_key(key, false)) xdo_key(key, false);
}

void Marlow::key_click(Key key) {
  if (!is_x11) {
    if (keyboard_) return keyboard_->key_click(key);
    WLOG_WARN("Marlow::key_click: no custom_keyboard set for Wayland!");
    return;
  }
  bool handled = false;
  if (key_context_) {
    if (auto c = key.layout_char()) {
      handled = key_context_->char_click(*c);
    } else if (auto code = x_keycode(key)) {
      handled = key_context_->key_event(*code, true) && key_context_->key_event(*code, false);
    }
  }
  if (handled) return;
  (void)key_down(key);
  key_up(key);
}

bool Marlow::get_key_state(Key key) {
  if (!is_x11) {
    if (keyboard_) return keyboard_->get_key_state(key);
    if (key == Key(NamedKey::CapsLock)) return read_led("capslock");
    if (key == Key(NamedKey::NumLock)) return read_led("numlock");
    return false;
  }
  if (!xdo_) return false;
  const unsigned mask = xdo_ops().get_input_state(as_xdo(xdo_));
  const auto* named = key.named();
  if (!named) return false;
  switch (*named) {
    case NamedKey::Alt: return mask & Mod1Mask;
    case NamedKey::CapsLock: return mask & LockMask;
    case NamedKey::Control: return mask & ControlMask;
    case NamedKey::Meta: return mask & Mod4Mask;
    case NamedKey::Shift: return mask & ShiftMask;
    case NamedKey::NumLock: return mask & Mod2Mask;
    default: return false;
  }
}

void Marlow::mouse_move_to(int32_t x, int32_t y) {
  if (!is_x11) {
    if (mouse_) mouse_->mouse_move_to(x, y);
    return;
  }
  if (xdo_) xdo_ops().move_mouse(as_xdo(xdo_), x, y, 0);
}

void Marlow::mouse_move_relative(int32_t dx, int32_t dy) {
  if (!is_x11) {
    if (mouse_) mouse_->mouse_move_relative(dx, dy);
    return;
  }
  if (xdo_) xdo_ops().move_mouse_relative(as_xdo(xdo_), dx, dy);
}

InjectResult Marlow::mouse_down(MouseButton button) {
  if (!is_x11) {
    if (mouse_) return mouse_->mouse_down(button);
    return {};
  }
  if (xdo_) xdo_ops().mouse_down(as_xdo(xdo_), kCurrentWindow, static_cast<int>(x_button(button)));
  return {};
}

void Marlow::mouse_up(MouseButton button) {
  if (!is_x11) {
    if (mouse_) mouse_->mouse_up(button);
    return;
  }
  if (xdo_) xdo_ops().mouse_up(as_xdo(xdo_), kCurrentWindow, static_cast<int>(x_button(button)));
}

void Marlow::mouse_click(MouseButton button) {
  if (!is_x11) {
    if (mouse_) mouse_->mouse_click(button);
    return;
  }
  if (xdo_) xdo_ops().click_window(as_xdo(xdo_), kCurrentWindow, static_cast<int>(x_button(button)));
}

void Marlow::scroll_clicks(int64_t length, MouseButton positive, MouseButton negative) {
  if (!xdo_ || length == 0) return;
  const int button = static_cast<int>(x_button(length > 0 ? positive : negative));
  for (int64_t i = 0, n = length > 0 ? length : -length; i < n; ++i) {
    xdo_ops().click_window(as_xdo(xdo_), kCurrentWindow, button);
  }
}

void Marlow::mouse_scroll_x(int32_t length) {
  if (!is_x11) {
    if (mouse_) mouse_->mouse_scroll_x(length);
    return;
  }
  scroll_clicks(length, MouseButton::ScrollRight, MouseButton::ScrollLeft);
}

void Marlow::mouse_scroll_y(int32_t length) {
  if (!is_x11) {
    if (mouse_) mouse_->mouse_scroll_y(length);
    return;
  }
  scroll_clicks(length, MouseButton::ScrollDown, MouseButton::ScrollUp);
}

SharedMarlow& shared() {
  static SharedMarlow* instance = [] {
    auto* s = new SharedMarlow;
    s->value = Marlow::create();
    return s;
  }();
  return *instance;
}

}  // namespace marlow
