#pragma once

// The clipboard around a session: the first sync after login, and the gate for
// peers that take only one clipboard item.

#include <optional>
#include <string_view>

#include "message.wyq.h"

namespace clipboard {

// Whether the peer takes MultiClipboards.
bool peer_supports_multi_clipboards(std::string_view version, std::string_view platform);

// For a peer that takes only one item: the first text of the list as a single
// Clipboard message; nothing when the peer takes lists or there is no text.
std::optional<message::Message> single_clipboard_for_old_peer(std::string_view version, std::string_view platform,
                                                              const message::MultiClipboards& list);

// The clipboard to send once after login (own writes included); nothing when the
// listener is not ready or there is nothing to send. Blocks.
std::optional<message::Message> read_initial_clipboard(std::string_view version, std::string_view platform);

}  // namespace clipboard
