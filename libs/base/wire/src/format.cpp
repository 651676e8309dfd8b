#include "base/wire/format.h"

#include <fmt/format.h>

namespace base::wire {

fmt::format_context::iterator format_message_text(const fmt::formatter<fmt::string_view>& spec,
                                                  std::string_view text, fmt::format_context& ctx) {
  return spec.format(fmt::string_view(text.data(), text.size()), ctx);
}

}  // namespace base::wire
