#pragma once

// The Linux key codes the virtual keyboard registers. Layout tables and the
// fixed mapping draw only from this set, so they never pick a key the device
// cannot send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server::uinput {

inline constexpr uint16_t kMaxRegisteredKeyCode = 743;  // BTN_TRIGGER_HAPPY40

namespace detail {
// Codes in 1..743 without a KEY_ or BTN_ name.
struct CodeGap {
  uint16_t first;
  uint16_t last;
};
inline constexpr CodeGap kUnnamedCodes[] = {
    {84, 84},   {195, 199}, {249, 255}, {266, 271}, {280, 287}, {300, 302}, {319, 319},
    {329, 329}, {338, 351}, {443, 447}, {452, 463}, {485, 496}, {507, 511}, {543, 543},
    {548, 559}, {561, 575}, {585, 591}, {594, 607}, {635, 703},
};
constexpr bool unnamed(uint16_t code) {
  for (const auto& g : kUnnamedCodes)
    if (code >= g.first && code <= g.last) return true;
  return false;
}
constexpr size_t count_registered() {
  size_t n = 0;
  for (uint16_t c = 1; c <= kMaxRegisteredKeyCode; ++c)
    if (!unnamed(c)) ++n;
  return n;
}
}  // namespace detail

inline constexpr size_t kRegisteredKeyCodeCount = detail::count_registered();
static_assert(kRegisteredKeyCodeCount == 545);

// Ascending.
inline constexpr std::array<uint16_t, kRegisteredKeyCodeCount> kRegisteredKeyCodes = [] {
  std::array<uint16_t, kRegisteredKeyCodeCount> out{};
  size_t i = 0;
  for (uint16_t c = 1; c <= kMaxRegisteredKeyCode; ++c)
    if (!detail::unnamed(c)) out[i++] = c;
  return out;
}();

constexpr bool is_registered_key_code(uint32_t linux_code) {
  return linux_code >= 1 && linux_code <= kMaxRegisteredKeyCode &&
         !detail::unnamed(static_cast<uint16_t>(linux_code));
}

// An XKB keycode is the Linux code plus 8.
constexpr bool is_usable_xkb_keycode(uint32_t keycode) {
  return keycode >= 9 && is_registered_key_code(keycode - 8);
}

// The kernel's name of a code of the fixed mappings ("KEY_LEFTSHIFT"); for
// other codes "KEY_{code}".
std::string evdev_name(uint16_t linux_code);

}  // namespace server::uinput
