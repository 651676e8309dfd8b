#pragma once

// A connection's input: the queue its input thread drains, the keys it holds down
// and whether the peer's own pointer is drawn.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "channel/mailbox.h"
#include "server/input/input_item.h"

namespace server {

// A key as the input side holds it down: plain keys by number, and two special kinds.
struct PlatformKey {
  enum class Kind : uint8_t { Raw, Layout, Unicode };
  Kind kind = Kind::Raw;
  uint32_t code = 0;
  auto operator<=>(const PlatformKey&) const = default;
};
using PressedKey = std::pair<PlatformKey, int32_t>;  // the key and its side value

struct InputState {
  // Until the input thread takes it; bounded so a flooding peer cannot grow it without end.
  std::optional<channel::MailboxReceiver<InputItem>> rx_input{std::in_place, size_t{1024}, std::string("input")};
  channel::MailboxSender<InputItem> tx_input = rx_input->sender();
  bool show_my_cursor = false;
  std::set<PressedKey> pressed_keys;
};

}  // namespace server
