/*
 * Trims, removes, replaces and compares text held in string views. The Unicode functions step
 * through it with next_char, which moves on by at least one byte even on malformed input, so their
 * loops end. The ASCII functions look at single bytes and need no decoding.
 */
#include "text/strings.h"

#include <cstdint>
#include <utility>

namespace text {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at s[i] and its length; a byte that does not start a well-formed
// sequence is one character of its own, never space.
std::pair<uint32_t, size_t> next_char(std::string_view s, size_t i) {
  // Lies above every code point, so is_unicode_space is false for it and malformed bytes are kept.
  constexpr uint32_t kMalformed = 0xFFFFFFFF;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {kMalformed, 1};
  // Keeps the value bits of the lead: for E3 80 80, n is 3, the mask 0x0F leaves 3, and two shifts
  // by six give 0x3000.
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {kMalformed, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest value each length may hold. C0 A0 would decode to 0x20, but two bytes start at
  // 0x80, so an overlong space is not taken for space.
  static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kMalformed, 1};
  return {cp, n};
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = next_char(s, start);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  // The end is found going forward, since characters are decoded from their lead byte. It moves
  // behind each character that is not space: for "a b " it goes to 1, then 3.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [cp, len] = next_char(s, i);
    if (!is_unicode_space(cp)) end = i + len;
    i += len;
  }
  return s.substr(start, end - start);
}

std::string remove_unicode_space(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = next_char(s, i);
    if (!is_unicode_space(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern is found at 0 and removes nothing, so the loop below would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t at; (at = s.find(from)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    out.append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace text
