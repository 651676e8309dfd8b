#pragma once

// A schema message formatted as a value ("{}") shows its single-line text format.

#include <fmt/format.h>

#include "base/wire/debug.h"

template <base::wire::SchemaMessage M>
struct fmt::formatter<M> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const M& message, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(message.fmt_text(), ctx);
  }
};
