#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {

// Invalid sequences become U+FFFD, one per maximal prefix of a well-formed sequence.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  while (i < in.size()) {
    uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    bool ok = need > 0;
    for (size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= in.size()) {
        ok = false;
        break;
      }
      uint8_t b = byte(i + k);
      uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(in.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
// ASCII runs are skipped eight bytes at a time: the wire decoder checks every string field.
bool is_valid_utf8(std::string_view in) {
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view in, size_t max_bytes) {
  if (in.size() <= max_bytes) return in;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<uint8_t>(in[cut]) & 0xC0) == 0x80) --cut;
  return in.substr(0, cut);
}

std::optional<Utf8Char> utf8_char_at(std::string_view in, size_t at) {
  if (at >= in.size()) return std::nullopt;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(in[at + k]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (in.size() - at <= need) return std::nullopt;
  for (size_t k = 1; k <= need; ++k) {
    const uint8_t b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  return Utf8Char{value, need + 1};
}

std::u32string utf8_code_points_per_byte(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const auto c = utf8_char_at(in, i);
    out.push_back(c ? c->value : U'\uFFFD');
    i += c ? c->length : 1;
  }
  return out;
}

std::u32string utf8_code_points(std::string_view in) {
  const std::string valid = is_valid_utf8(in) ? std::string(in) : utf8_lossy(in);
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<uint8_t>(valid[i]);
    const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string_view utf8_first_chars(std::string_view in, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < in.size() && count < n; ++count) {
    const auto c = utf8_char_at(in, pos);
    pos += c ? c->length : 1;
  }
  return in.substr(0, std::min(pos, in.size()));
}

std::string utf8_excerpt(std::string_view in, size_t n) {
  const auto head = utf8_first_chars(in, n);
  if (head.size() == in.size()) return std::string(in);
  return std::string(head) + "\u2026 (" + std::to_string(in.size()) + " bytes)";
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

}  // namespace text
