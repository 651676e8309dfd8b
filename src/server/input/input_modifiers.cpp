// Modifier keys whose sides the desktop may not tell apart, and raw key presses.

#include <algorithm>

#include "server/input/input_keys.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

using marlow::Key;
using marlow::NamedKey;

std::optional<NamedKey> twin(NamedKey k) {
  switch (k) {
    case NamedKey::Shift: return NamedKey::RightShift;
    case NamedKey::RightShift: return NamedKey::Shift;
    case NamedKey::Control: return NamedKey::RightControl;
    case NamedKey::RightControl: return NamedKey::Control;
    case NamedKey::Alt: return NamedKey::RightAlt;
    case NamedKey::RightAlt: return NamedKey::Alt;
    case NamedKey::Meta: return NamedKey::RWin;
    case NamedKey::RWin: return NamedKey::Meta;
    default: return std::nullopt;
  }
}

struct StaleRow {
  int32_t own;
  NamedKey key;
  message::ControlKey wanted;
};
constexpr StaleRow kStaleRows[] = {
    {29, NamedKey::Shift, message::ControlKey::Shift},     {73, NamedKey::RightShift, message::ControlKey::Shift},
    {1, NamedKey::Alt, message::ControlKey::Alt},          {75, NamedKey::RightAlt, message::ControlKey::Alt},
    {4, NamedKey::Control, message::ControlKey::Control},  {74, NamedKey::RightControl, message::ControlKey::Control},
    {23, NamedKey::Meta, message::ControlKey::Meta},       {64, NamedKey::RWin, message::ControlKey::Meta},
};

}  // namespace

bool modifier_pair_state(Key key, marlow::Marlow& m) {
  if (m.get_key_state(key)) return true;
  const NamedKey* named = key.named();
  if (named == nullptr) return false;
  const auto other = twin(*named);
  return other && m.get_key_state(Key(*other));
}

void release_stale_modifiers(const std::vector<message::ControlKey>& modifiers, std::optional<int32_t> own,
                             marlow::Marlow& m) {
  for (const auto& row : kStaleRows) {
    if (own && *own == row.own) continue;
    const Key key(row.key);
    if (!modifier_pair_state(key, m)) continue;
    if (std::find(modifiers.begin(), modifiers.end(), row.wanted) != modifiers.end()) continue;
    m.key_up(key);
    WLOG_DEBUG("Fixed {}", describe_key(key));
  }
}

void press_raw_key(uint16_t code, bool down) {
  auto& shared = marlow::shared();
  std::lock_guard lock(shared.mu);
  if (down) {
    (void)shared.value.key_down(Key::raw(code));
  } else {
    shared.value.key_up(Key::raw(code));
  }
}

}  // namespace server::input_service
