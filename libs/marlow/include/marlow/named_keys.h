#pragma once

// The 80 named keys of the input simulator, written once: the simulator's
// `NamedKey` and the IPC's `KeyName` are both made from this list, and their
// numbers and names are on the IPC wire, so the order never changes. `KEY(name)`
// is expanded once per key, in order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// clang-format off
#define MARLOW_NAMED_KEYS(KEY) \
  KEY(Alt) KEY(Backspace) KEY(CapsLock) KEY(Command) KEY(Control) KEY(Delete) KEY(DownArrow) KEY(End) \
  KEY(Escape) KEY(F1) KEY(F10) KEY(F11) KEY(F12) KEY(F2) KEY(F3) KEY(F4) KEY(F5) KEY(F6) KEY(F7) KEY(F8) \
  KEY(F9) KEY(Home) KEY(LeftArrow) KEY(Meta) KEY(Option) KEY(PageDown) KEY(PageUp) KEY(Return) \
  KEY(RightArrow) KEY(Shift) KEY(Space) KEY(Super) KEY(Tab) KEY(UpArrow) KEY(Windows) KEY(Numpad0) \
  KEY(Numpad1) KEY(Numpad2) KEY(Numpad3) KEY(Numpad4) KEY(Numpad5) KEY(Numpad6) KEY(Numpad7) KEY(Numpad8) \
  KEY(Numpad9) KEY(Cancel) KEY(Clear) KEY(Pause) KEY(Kana) KEY(Hangul) KEY(Junja) KEY(Final) KEY(Hanja) \
  KEY(Kanji) KEY(Convert) KEY(Select) KEY(Print) KEY(Execute) KEY(Snapshot) KEY(Insert) KEY(Help) KEY(Sleep) \
  KEY(Separator) KEY(VolumeUp) KEY(VolumeDown) KEY(Mute) KEY(Scroll) KEY(NumLock) KEY(RWin) KEY(Apps) \
  KEY(Multiply) KEY(Add) KEY(Subtract) KEY(Decimal) KEY(Divide) KEY(Equals) KEY(NumpadEnter) KEY(RightShift) \
  KEY(RightControl) KEY(RightAlt)
// clang-format on

namespace marlow {

enum class NamedKey : uint8_t {
#define MARLOW_NAMED_KEY_ENUMERATOR(name) name,
  MARLOW_NAMED_KEYS(MARLOW_NAMED_KEY_ENUMERATOR)
#undef MARLOW_NAMED_KEY_ENUMERATOR
};

// The variant names, by number.
inline constexpr std::array kNamedKeyNames = {
#define MARLOW_NAMED_KEY_NAME(name) std::string_view(#name),
    MARLOW_NAMED_KEYS(MARLOW_NAMED_KEY_NAME)
#undef MARLOW_NAMED_KEY_NAME
};
inline constexpr size_t kNamedKeyCount = kNamedKeyNames.size();
static_assert(kNamedKeyCount == 80);

}  // namespace marlow
