#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {

namespace {

// The one table of lead bytes: how many continuation bytes follow, the range of the
// first of them (which rules out overlong forms, surrogates and values past
// U+10FFFF) and the value bits of the lead. `need` 0: the byte starts no character.
struct Lead {
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  uint8_t bits = 0;
};

constexpr Lead lead_of(uint8_t b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {1, 0x80, 0xBF, uint8_t(b0 & 0x1F)};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {2, uint8_t(b0 == 0xE0 ? 0xA0 : 0x80), uint8_t(b0 == 0xED ? 0x9F : 0xBF), uint8_t(b0 & 0x0F)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {3, uint8_t(b0 == 0xF0 ? 0x90 : 0x80), uint8_t(b0 == 0xF4 ? 0x8F : 0xBF), uint8_t(b0 & 0x07)};
  }
  return {};
}

// The non-ASCII sequence at s[at]: whole (`ok`, its value and length), or the length
// of its maximal prefix that could still start a well-formed one (at least 1).
struct Scanned {
  bool ok = false;
  size_t length = 1;
  char32_t value = 0;
};

inline Scanned scan(const uint8_t* s, size_t n, size_t at) {
  const Lead lead = lead_of(s[at]);
  Scanned out;
  if (lead.need == 0) return out;
  out.value = lead.bits;
  for (size_t k = 1; k <= lead.need; ++k) {
    if (at + k >= n) return out;
    const uint8_t b = s[at + k];
    if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) return out;
    out.value = (out.value << 6) | (b & 0x3F);
    ++out.length;
  }
  out.ok = true;
  return out;
}

const uint8_t* bytes_of(std::string_view in) { return reinterpret_cast<const uint8_t*>(in.data()); }

}  // namespace

// Invalid sequences become U+FFFD, one per maximal prefix of a well-formed sequence.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const uint8_t* s = bytes_of(in);
  for (size_t i = 0; i < in.size();) {
    if (s[i] < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    const Scanned c = scan(s, in.size(), i);
    out.append(c.ok ? in.substr(i, c.length) : kReplacement);
    i += c.length;
  }
  return out;
}

// ASCII runs are skipped eight bytes at a time: the wire decoder checks every string field.
bool is_valid_utf8(std::string_view in) {
  const uint8_t* s = bytes_of(in);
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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Scanned c = scan(s, n, i);
    if (!c.ok) return false;
    i += c.length;
  }
  return true;
}

std::optional<size_t> utf8_cut_char(std::string_view in) {
  const uint8_t* s = bytes_of(in);
  for (size_t back = 1; back <= 3 && back <= in.size(); ++back) {
    const size_t at = in.size() - back;
    const uint8_t b = s[at];
    if (b < 0x80 || b >= 0xF8) return std::nullopt;
    if (b <= 0xBF) continue;
    // The length by the high bits alone: the cut is found before the text is checked.
    const size_t announced = b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
    if (back < announced) return at;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view utf8_prefix(std::string_view in, size_t max_bytes) {
  if (in.size() <= max_bytes) return in;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<uint8_t>(in[cut]) & 0xC0) == 0x80) --cut;
  return in.substr(0, cut);
}

std::optional<Utf8Char> utf8_char_at(std::string_view in, size_t at) {
  if (at >= in.size()) return std::nullopt;
  const uint8_t* s = bytes_of(in);
  if (s[at] < 0x80) return Utf8Char{s[at], 1};
  const Scanned c = scan(s, in.size(), at);
  if (!c.ok) return std::nullopt;
  return Utf8Char{c.value, c.length};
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
    const auto c = utf8_char_at(valid, i);  // never nothing: the text is valid
    out.push_back(c->value);
    i += c->length;
  }
  return out;
}

size_t utf8_char_count(std::string_view in) {
  size_t n = 0;
  for (unsigned char c : in) n += (c & 0xC0) != 0x80;
  return n;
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
