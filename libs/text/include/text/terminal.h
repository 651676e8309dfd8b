#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Text from outside made safe to print on a terminal: invalid UTF-8 replaced,
// control characters (C0, DEL, C1) and bidirectional overrides removed, and cut
// to at most `max_bytes` bytes on a character boundary.
std::string for_terminal(std::string_view in, size_t max_bytes);

}  // namespace text
