// The control-key map, raw X key events and key descriptions for logs.

#include "server/input/input_keys.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "channel/slot.h"
#include "server/core/process_flags.h"
#include "server/input/input_x11.h"

namespace server::input_service {

namespace {

channel::Slot<std::optional<InputSetting>>& setting_holder() {
  static auto* h = new channel::Slot<std::optional<InputSetting>>;
  return *h;
}

channel::Slot<RawKeySender>& raw_sender() {
  static auto* h = new channel::Slot<RawKeySender>;
  return *h;
}

using marlow::NamedKey;
using CK = message::ControlKey;

struct MapEntry {
  CK control;
  NamedKey key;
};
constexpr MapEntry kControlKeys[] = {
    {CK::Alt, NamedKey::Alt},
    {CK::Backspace, NamedKey::Backspace},
    {CK::CapsLock, NamedKey::CapsLock},
    {CK::Control, NamedKey::Control},
    {CK::Delete, NamedKey::Delete},
    {CK::DownArrow, NamedKey::DownArrow},
    {CK::End, NamedKey::End},
    {CK::Escape, NamedKey::Escape},
    {CK::F1, NamedKey::F1},
    {CK::F10, NamedKey::F10},
    {CK::F11, NamedKey::F11},
    {CK::F12, NamedKey::F12},
    {CK::F2, NamedKey::F2},
    {CK::F3, NamedKey::F3},
    {CK::F4, NamedKey::F4},
    {CK::F5, NamedKey::F5},
    {CK::F6, NamedKey::F6},
    {CK::F7, NamedKey::F7},
    {CK::F8, NamedKey::F8},
    {CK::F9, NamedKey::F9},
    {CK::Home, NamedKey::Home},
    {CK::LeftArrow, NamedKey::LeftArrow},
    {CK::Meta, NamedKey::Meta},
    {CK::Option, NamedKey::Option},
    {CK::PageDown, NamedKey::PageDown},
    {CK::PageUp, NamedKey::PageUp},
    {CK::Return, NamedKey::Return},
    {CK::RightArrow, NamedKey::RightArrow},
    {CK::Shift, NamedKey::Shift},
    {CK::Space, NamedKey::Space},
    {CK::Tab, NamedKey::Tab},
    {CK::UpArrow, NamedKey::UpArrow},
    {CK::Numpad0, NamedKey::Numpad0},
    {CK::Numpad1, NamedKey::Numpad1},
    {CK::Numpad2, NamedKey::Numpad2},
    {CK::Numpad3, NamedKey::Numpad3},
    {CK::Numpad4, NamedKey::Numpad4},
    {CK::Numpad5, NamedKey::Numpad5},
    {CK::Numpad6, NamedKey::Numpad6},
    {CK::Numpad7, NamedKey::Numpad7},
    {CK::Numpad8, NamedKey::Numpad8},
    {CK::Numpad9, NamedKey::Numpad9},
    {CK::Cancel, NamedKey::Cancel},
    {CK::Clear, NamedKey::Clear},
    {CK::Menu, NamedKey::Alt},
    {CK::Pause, NamedKey::Pause},
    {CK::Kana, NamedKey::Kana},
    {CK::Hangul, NamedKey::Hangul},
    {CK::Junja, NamedKey::Junja},
    {CK::Final, NamedKey::Final},
    {CK::Hanja, NamedKey::Hanja},
    {CK::Kanji, NamedKey::Kanji},
    {CK::Convert, NamedKey::Convert},
    {CK::Select, NamedKey::Select},
    {CK::Print, NamedKey::Print},
    {CK::Execute, NamedKey::Execute},
    {CK::Snapshot, NamedKey::Snapshot},
    {CK::Insert, NamedKey::Insert},
    {CK::Help, NamedKey::Help},
    {CK::Sleep, NamedKey::Sleep},
    {CK::Separator, NamedKey::Separator},
    {CK::Scroll, NamedKey::Scroll},
    {CK::NumLock, NamedKey::NumLock},
    {CK::RWin, NamedKey::RWin},
    {CK::Apps, NamedKey::Apps},
    {CK::Multiply, NamedKey::Multiply},
    {CK::Add, NamedKey::Add},
    {CK::Subtract, NamedKey::Subtract},
    {CK::Decimal, NamedKey::Decimal},
    {CK::Divide, NamedKey::Divide},
    {CK::Equals, NamedKey::Equals},
    {CK::NumpadEnter, NamedKey::NumpadEnter},
    {CK::RShift, NamedKey::RightShift},
    {CK::RControl, NamedKey::RightControl},
    {CK::RAlt, NamedKey::RightAlt},
};
static_assert(std::size(kControlKeys) == 75);

const std::array<std::optional<NamedKey>, 76>& control_table() {
  static const auto table = [] {
    std::array<std::optional<NamedKey>, 76> t{};
    for (const auto& e : kControlKeys) t[static_cast<size_t>(e.control)] = e.key;
    return t;
  }();
  return table;
}

std::string_view mode_name(message::KeyboardMode mode) {
  switch (static_cast<int32_t>(mode)) {
    case 0: return "Legacy";
    case 1: return "Map";
    case 2: return "Translate";
    case 3: return "Auto";
    default: return {};
  }
}

}  // namespace

InputSetting input_setting() {
  if (const auto forced = setting_holder().get()) return *forced;
  static const InputSetting process{IS_X11(), IS_SERVER_PROCESS()};
  return process;
}

void set_input_setting(std::optional<InputSetting> setting) {
  setting_holder().set(setting);
  LOCK_KEYS_UNSETTLED().store(false);
}

std::atomic<bool>& LOCK_KEYS_UNSETTLED() {
  static std::atomic<bool> v{false};
  return v;
}

std::optional<marlow::Key> control_key_map(int32_t control_key) {
  if (control_key < 0 || control_key > 75) return std::nullopt;
  const auto& entry = control_table()[static_cast<size_t>(control_key)];
  if (!entry) return std::nullopt;
  return marlow::Key(*entry);
}

marlow::InjectResult send_raw_key_event(uint32_t keycode, bool press) {
  RawKeySender sender = raw_sender().get();
  if (sender) return sender(keycode, press);
  return x11::xtest_key_event(keycode, press);
}

void set_raw_key_sender(RawKeySender sender) { raw_sender().set(std::move(sender)); }

std::string describe_key(const marlow::Key& key) {
  if (key.layout_char()) return "Layout(***)";
  return marlow::key_debug(key);
}

std::string describe_key_event(const message::KeyEvent& e) {
  using U = message::KeyEvent::UnionCase;
  std::string member;
  switch (e.union_case()) {
    case U::kControlKey: member = fmt::format("control_key: {}", static_cast<int32_t>(e.control_key())); break;
    case U::kChr: member = "chr: ***"; break;
    case U::kUnicode: member = "unicode: ***"; break;
    case U::kSeq: member = "seq: ***"; break;
    case U::kWin2winHotkey: member = fmt::format("win2win_hotkey: {}", e.win2win_hotkey()); break;
    case U::kNone: member = "none"; break;
  }
  std::string mods;
  for (auto m : e.modifiers) {
    if (!mods.empty()) mods += ", ";
    mods += fmt::format("{}", static_cast<int32_t>(m));
  }
  const auto name = mode_name(e.mode);
  return fmt::format("KeyEvent {{ down: {}, press: {}, mode: {}, {}, modifiers: [{}] }}", e.down, e.press,
                     name.empty() ? fmt::format("{}", static_cast<int32_t>(e.mode)) : std::string(name), member,
                     mods);
}

}  // namespace server::input_service
