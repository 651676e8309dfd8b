#pragma once

// The X11 key-synthesis context of the simulator: its own display connection,
// the character maps of the four XKB groups, and the spare keycodes (no keysym
// in the core map) it remaps to characters missing from the layout.

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace marlow {

struct CharPosition {
  KeySym keysym = 0;
  uint8_t group = 0;
  unsigned modifiers = 0;
  uint8_t keycode = 0;
};

class KeyContext {
 public:
  // Opens the default display; nullptr (and "kbd context error" on stderr) when
  // the display, XTest or the keyboard map is unavailable.
  static std::unique_ptr<KeyContext> open();
  ~KeyContext();

  // XTest press or release of one keycode, synchronised with the server.
  bool key_event(uint8_t keycode, bool press);
  // The character with the key and modifiers of the current group, or through a
  // spare keycode remapped to its keysym.
  bool char_event(char32_t ch, bool press);
  bool char_click(char32_t ch);

  // Where a character sits in a group (0..3), if anywhere.
  std::optional<CharPosition> find(char32_t ch, unsigned group) const;

  Display* display() const { return display_; }
  // keysym -> spare keycode, for the characters remapped so far.
  const std::map<KeySym, uint8_t>& remapped() const { return remapped_; }
  // Writes every remapped spare keycode back to NoSymbol and frees them.
  void restore_mapping();

 private:
  KeyContext() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Display* display_ = nullptr;
  std::map<KeySym, uint8_t> remapped_;
};

}  // namespace marlow
