#include "marlow/marlow.h"

#include "marlow/key_context.h"

namespace marlow {

// Placeholder bodies: the X11 path comes with the simulator's implementation.

size_t Key::index() const {
  if (const auto* k = std::get_if<NamedKey>(&v_)) return static_cast<size_t>(*k);
  return std::holds_alternative<LayoutKey>(v_) ? kNamedKeyCount : kNamedKeyCount + 1;
}
std::optional<char32_t> Key::layout_char() const {
  if (const auto* k = std::get_if<LayoutKey>(&v_)) return k->ch;
  return std::nullopt;
}
std::optional<uint16_t> Key::raw_code() const {
  if (const auto* k = std::get_if<RawKey>(&v_)) return k->code;
  return std::nullopt;
}

struct KeyContext::Impl {};
std::unique_ptr<KeyContext> KeyContext::open() { return nullptr; }
KeyContext::~KeyContext() = default;
bool KeyContext::key_event(uint8_t, bool) { return false; }
bool KeyContext::char_event(char32_t, bool) { return false; }
bool KeyContext::char_click(char32_t) { return false; }
std::optional<CharPosition> KeyContext::find(char32_t, unsigned) const { return std::nullopt; }
void KeyContext::restore_mapping() { remapped_.clear(); }

Marlow::Marlow() = default;
Marlow::Marlow(Marlow&&) noexcept = default;
Marlow& Marlow::operator=(Marlow&&) noexcept = default;
Marlow::~Marlow() = default;
Marlow Marlow::create() { return Marlow{}; }
Marlow Marlow::detached() {
  Marlow m;
  m.is_x11 = false;
  return m;
}

void Marlow::set_custom_keyboard(std::unique_ptr<KeyboardControl> keyboard) {
  auto old = std::exchange(keyboard_, std::move(keyboard));
}
void Marlow::set_custom_mouse(std::unique_ptr<MouseControl> mouse) { auto old = std::exchange(mouse_, std::move(mouse)); }

void Marlow::key_sequence(std::string_view text) {
  if (!is_x11 && keyboard_) keyboard_->key_sequence(text);
}
InjectResult Marlow::key_down(Key key) {
  if (!is_x11 && keyboard_) return keyboard_->key_down(key);
  return {};
}
void Marlow::key_up(Key key) {
  if (!is_x11 && keyboard_) keyboard_->key_up(key);
}
void Marlow::key_click(Key key) {
  if (!is_x11 && keyboard_) keyboard_->key_click(key);
}
bool Marlow::get_key_state(Key key) { return !is_x11 && keyboard_ && keyboard_->get_key_state(key); }

void Marlow::mouse_move_to(int32_t x, int32_t y) {
  if (!is_x11 && mouse_) mouse_->mouse_move_to(x, y);
}
void Marlow::mouse_move_relative(int32_t dx, int32_t dy) {
  if (!is_x11 && mouse_) mouse_->mouse_move_relative(dx, dy);
}
InjectResult Marlow::mouse_down(MouseButton button) {
  if (!is_x11 && mouse_) return mouse_->mouse_down(button);
  return {};
}
void Marlow::mouse_up(MouseButton button) {
  if (!is_x11 && mouse_) mouse_->mouse_up(button);
}
void Marlow::mouse_click(MouseButton button) {
  if (!is_x11 && mouse_) mouse_->mouse_click(button);
}
void Marlow::mouse_scroll_x(int32_t length) {
  if (!is_x11 && mouse_) mouse_->mouse_scroll_x(length);
}
void Marlow::mouse_scroll_y(int32_t length) {
  if (!is_x11 && mouse_) mouse_->mouse_scroll_y(length);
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

namespace marlow {
std::string key_debug(const Key& key) { return std::to_string(key.index()); }
std::string_view key_name(const Key&) { return {}; }
std::optional<NamedKey> named_key_from_name(std::string_view) { return std::nullopt; }
std::optional<uint8_t> x_keycode(const Key&) { return std::nullopt; }
std::string xdo_keysym_name(const Key&) { return {}; }
unsigned x_button(MouseButton b) { return static_cast<unsigned>(b) + 1; }
std::string_view mouse_button_name(MouseButton) { return {}; }
std::optional<MouseButton> mouse_button_from_name(std::string_view) { return std::nullopt; }
}  // namespace marlow
