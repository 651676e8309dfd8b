#pragma once

// A schema message formatted as a value ("{}") shows its single-line text format.
// Only fmt's core header is needed here: the width and alignment of the stock string
// formatter are applied out of line, so a unit that includes a schema header does not
// compile fmt's full formatting header for it.

#include <fmt/core.h>

#include <string_view>

#include "base/wire/debug.h"

namespace base::wire {

fmt::format_context::iterator format_message_text(const fmt::formatter<fmt::string_view>& spec,
                                                  std::string_view text, fmt::format_context& ctx);

}  // namespace base::wire

template <base::wire::SchemaMessage M>
struct fmt::formatter<M> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const M& message, fmt::format_context& ctx) const {
    return base::wire::format_message_text(*this, message.fmt_text(), ctx);
  }
};
