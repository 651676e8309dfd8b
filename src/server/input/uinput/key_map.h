#pragma once

// Named keys and ASCII characters to Linux input event codes, as the kernel's
// virtual keyboard sends them (US placement for characters).

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "marlow/marlow.h"
#include "wyq_common/error.h"

namespace server::uinput {

struct MappedKey {
  uint16_t code = 0;
  bool shift = false;
  bool operator==(const MappedKey&) const = default;
};

// 68 named keys; `Layout` and `Raw` never have an entry.
const std::unordered_map<marlow::NamedKey, uint16_t>& KEY_MAP();
// The 95 printable ASCII characters.
const std::unordered_map<char32_t, MappedKey>& ASCII_KEY_MAP();

// "Failed to map key {:?}" when the key has no code; never logs that error.
wyq_common::Result<MappedKey> map_key(const marlow::Key& key);

}  // namespace server::uinput
