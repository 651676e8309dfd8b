#include "wyq_common/version.h"

namespace wyq_common {

namespace {

// An optional "+" then ASCII digits only; anything else, or an overflow, reads 0.
int64_t read_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

int64_t wrapping(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

int64_t version_to_number(std::string_view version) {
  std::string_view dotted = version;
  std::string_view build;
  bool has_build = false;
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    dotted = version.substr(0, dash);
    build = version.substr(dash + 1);
    if (auto next = build.find('-'); next != std::string_view::npos) build = build.substr(0, next);
    has_build = true;
  }
  // Unsigned arithmetic: overflow wraps instead of being undefined.
  uint64_t n = 0;
  uint64_t last = 0;
  for (;;) {
    const auto dot = dotted.find('.');
    last = static_cast<uint64_t>(read_piece(dotted.substr(0, dot)));
    n = n * 1000 + last;
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  n = n - last + 10 * last;
  if (has_build) n += static_cast<uint64_t>(read_piece(build));
  return wrapping(n);
}

}  // namespace wyq_common
