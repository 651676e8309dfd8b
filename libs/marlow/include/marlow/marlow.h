#pragma once

// The input simulator: it injects through X11 (XTest and the run-time-loaded
// libxdo) on an X11 session, otherwise through the keyboard and mouse back-ends
// the server installs. One per process, behind a mutex held for one operation.

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "marlow/named_keys.h"
#include "wyq_common/error.h"

namespace marlow {

// `NamedKey` (the 80 plain keys, in the order of the IPC encoding; `Layout` and
// `Raw` follow) is in named_keys.h.

// A character typed with the current layout.
struct LayoutKey {
  char32_t ch = 0;
  bool operator==(const LayoutKey&) const = default;
};
// An X keycode as it is.
struct RawKey {
  uint16_t code = 0;
  bool operator==(const RawKey&) const = default;
};

// A key of the simulator: 82 variants, index() is the variant number.
class Key {
 public:
  constexpr Key(NamedKey k) : v_(k) {}  // NOLINT: keys read as their names
  constexpr Key(LayoutKey k) : v_(k) {}
  constexpr Key(RawKey k) : v_(k) {}
  static constexpr Key layout(char32_t c) { return Key(LayoutKey{c}); }
  static constexpr Key raw(uint16_t code) { return Key(RawKey{code}); }

  // 0..79 for the named keys, 80 for `Layout`, 81 for `Raw`.
  size_t index() const;
  const NamedKey* named() const { return std::get_if<NamedKey>(&v_); }
  std::optional<char32_t> layout_char() const;
  std::optional<uint16_t> raw_code() const;
  bool operator==(const Key&) const = default;

 private:
  std::variant<NamedKey, LayoutKey, RawKey> v_;
};

// The variant name; `Layout('é')` and `Raw(38)` carry their payload.
std::string key_debug(const Key& key);
// The variant's name alone ("Layout", "Raw" for the two carrying ones).
std::string_view key_name(const Key& key);
// The named key of a variant name, for the IPC decoding.
std::optional<NamedKey> named_key_from_name(std::string_view name);
// The X keycode the X11 path presses (Linux code + 8), absent for keys without one.
std::optional<uint8_t> x_keycode(const Key& key);
// The keysym name the libxdo fallback sends; empty sends nothing.
std::string xdo_keysym_name(const Key& key);

enum class MouseButton : uint8_t { Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
inline constexpr size_t kMouseButtonCount = 9;
// The X pointer button number.
unsigned x_button(MouseButton button);
std::string_view mouse_button_name(MouseButton button);
std::optional<MouseButton> mouse_button_from_name(std::string_view name);

// Not "Status": Xlib defines that as a macro.
using InjectResult = wyq_common::Result<void>;

// A keyboard back-end, used off X11.
class KeyboardControl {
 public:
  virtual ~KeyboardControl() = default;
  // Lets an owner recover the concrete back-end.
  virtual const std::any as_any() const { return static_cast<const KeyboardControl*>(this); }
  virtual std::any as_any_mut() { return this; }
  virtual void key_sequence(std::string_view text) = 0;
  virtual InjectResult key_down(Key key) = 0;
  virtual void key_up(Key key) = 0;
  virtual void key_click(Key key) = 0;
  // Whether a modifier is down or a lock is on.
  virtual bool get_key_state(Key key) = 0;
};

// A mouse back-end, used off X11. Positions are desktop pixels.
class MouseControl {
 public:
  virtual ~MouseControl() = default;
  virtual const std::any as_any() const { return static_cast<const MouseControl*>(this); }
  virtual std::any as_any_mut() { return this; }
  virtual void mouse_move_to(int32_t x, int32_t y) = 0;
  virtual void mouse_move_relative(int32_t dx, int32_t dy) = 0;
  virtual InjectResult mouse_down(MouseButton button) = 0;
  virtual void mouse_up(MouseButton button) = 0;
  virtual void mouse_click(MouseButton button) = 0;
  // Positive is to the right.
  virtual void mouse_scroll_x(int32_t length) = 0;
  // Positive is downward.
  virtual void mouse_scroll_y(int32_t length) = 0;
};

// The X11 key-synthesis context: its own display connection, the character
// maps of the four XKB groups and the spare keycodes it may remap.
class KeyContext;

class Marlow {
 public:
  // Detects the session kind, builds the X11 context and the libxdo context.
  static Marlow create();
  // An inert simulator for tests: no X11 context, no libxdo, not on X11.
  static Marlow detached();
  // From parts made elsewhere (tests: a context without libxdo, or the reverse).
  // Takes ownership of the libxdo context.
  static Marlow assemble(std::unique_ptr<KeyContext> context, void* xdo_context, bool on_x11);

  Marlow();
  Marlow(Marlow&&) noexcept;
  Marlow& operator=(Marlow&&) noexcept;
  ~Marlow();

  bool is_x11 = true;
  unsigned delay_us = 12000;  // libxdo's pause between keystrokes

  // Replaces (and destroys) the installed back-end.
  void set_custom_keyboard(std::unique_ptr<KeyboardControl> keyboard);
  void set_custom_mouse(std::unique_ptr<MouseControl> mouse);
  KeyboardControl* custom_keyboard() const { return keyboard_.get(); }
  MouseControl* custom_mouse() const { return mouse_.get(); }

  void key_sequence(std::string_view text);
  InjectResult key_down(Key key);
  void key_up(Key key);
  void key_click(Key key);
  bool get_key_state(Key key);

  void mouse_move_to(int32_t x, int32_t y);
  void mouse_move_relative(int32_t dx, int32_t dy);
  InjectResult mouse_down(MouseButton button);
  void mouse_up(MouseButton button);
  void mouse_click(MouseButton button);
  void mouse_scroll_x(int32_t length);
  void mouse_scroll_y(int32_t length);

  // While one is open, X11 key states are read from the server once and reused
  // until the next injection: a key event asks for a dozen modifier states, each
  // an X round trip otherwise. Open it only with the simulator's lock held.
  class StateSnapshot {
   public:
    explicit StateSnapshot(Marlow& m) : m_(m) { ++m_.snapshot_depth_; }
    ~StateSnapshot() {
      if (--m_.snapshot_depth_ == 0) m_.cached_mask_.reset();
    }
    StateSnapshot(const StateSnapshot&) = delete;
    StateSnapshot& operator=(const StateSnapshot&) = delete;

   private:
    Marlow& m_;
  };

  // The X11 context, absent off X11 or when it could not be built.
  KeyContext* key_context() const { return key_context_.get(); }
  // The libxdo context (xdo_t*), nullptr when libxdo is missing or refused.
  void* xdo() const { return xdo_; }

 private:
  // Through the key-synthesis context; false when it did not handle the key.
  bool context_key(const Key& key, bool press);
  // libxdo's key-sequence press or release of the key's keysym name.
  void xdo_key(const Key& key, bool press);
  void scroll_clicks(int64_t length, MouseButton positive, MouseButton negative);

  std::unique_ptr<KeyContext> key_context_;
  void* xdo_ = nullptr;
  int snapshot_depth_ = 0;
  std::optional<unsigned> cached_mask_;  // the X modifier mask, while a snapshot is open
  std::unique_ptr<KeyboardControl> keyboard_;
  std::unique_ptr<MouseControl> mouse_;
};

struct SharedMarlow {
  std::mutex mu;
  Marlow value;
};
// The process's simulator, made with Marlow::create on first use.
SharedMarlow& shared();

}  // namespace marlow
