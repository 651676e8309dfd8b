/*
 * Prints a duration in the largest unit it reaches at least once; anything below a microsecond,
 * negative values included, is printed as a whole count of nanoseconds.
 */
#include "text/duration.h"

#include <fmt/format.h>

namespace text {

namespace {
std::string trimmed(double value) {
  std::string s = fmt::format("{:.9f}", value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point ends the loop above, so zeros before it stay: "10.000000000" becomes "10." and then
  // "10".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

std::string short_duration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (d >= std::chrono::seconds(1)) return trimmed(ns / 1e9) + "s";
  if (d >= std::chrono::milliseconds(1)) return trimmed(ns / 1e6) + "ms";
  if (d >= std::chrono::microseconds(1)) return trimmed(ns / 1e3) + "µs";
  return fmt::format("{}ns", d.count());
}

}  // namespace text
