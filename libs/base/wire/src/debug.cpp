#include "base/wire/debug.h"

#include <charconv>
#include <cmath>

#include "text/utf8.h"

namespace base::wire {

bool DiagnosticWriter::write(std::string_view text) {
  if (indent_ == 0) return sink_.append(text);
  static constexpr std::string_view kPad =
      "                                                                                ";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    if (on_newline_) {
      for (int left = indent_ * 4; left > 0; left -= int(kPad.size())) {
        if (!sink_.append(kPad.substr(0, std::min<size_t>(size_t(left), kPad.size())))) return false;
      }
    }
    if (!sink_.append(line)) return false;
    on_newline_ = line.back() == '\n';
    text.remove_prefix(line.size());
  }
  return true;
}

namespace {

bool write_hex(DiagnosticWriter& w, uint64_t v) {
  char buf[24];
  char* p = buf;
  if (w.pretty()) {
    *p++ = '0';
    *p++ = 'x';
  }
  const char* digits = w.flags().hex_lower ? "0123456789abcdef" : "0123456789ABCDEF";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = digits[v & 15];
    v >>= 4;
  } while (v);
  while (n) *p++ = tmp[--n];
  return w.write(std::string_view(buf, size_t(p - buf)));
}

uint64_t mask(uint64_t v, int bits) { return bits >= 64 ? v : v & ((uint64_t(1) << bits) - 1); }

// Escaped as not printable; an approximation of the Unicode property.
bool non_printable(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000;
}

// Combining (grapheme-extending) characters, the common blocks.
bool grapheme_extend(uint32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
         (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) || c == 0x670 ||
         (c >= 0x6D6 && c <= 0x6DC) || (c >= 0x6DF && c <= 0x6E4) || (c >= 0x6E7 && c <= 0x6E8) ||
         (c >= 0x6EA && c <= 0x6ED) || c == 0xE31 || (c >= 0xE34 && c <= 0xE3A) || (c >= 0xE47 && c <= 0xE4E) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0x302A && c <= 0x302F) || (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Decodes one UTF-8 character at s[i]; returns its length, 0 when malformed.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = text::utf8_char_at(s, i);
  if (!c) return 0;
  cp = c->value;
  return c->length;
}

std::string shortest(double v, std::chars_format fmt) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}
std::string shortest(float v, std::chars_format fmt) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

template <typename F>
std::string format_floating(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  F mag = std::fabs(v);
  if (mag >= F(1e16) || (mag < F(1e-4) && mag != 0)) {
    // Scientific without "+" and without leading zeros in the exponent: 1e16, 1.5e-7.
    std::string s = shortest(v, std::chars_format::scientific);
    size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = exponent[0] == '-';
    size_t start = (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0;
    while (start + 1 < exponent.size() && exponent[start] == '0') ++start;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(start);
  }
  std::string s = shortest(v, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string format_double(double value) { return format_floating(value); }
std::string format_float(float value) { return format_floating(value); }

bool debug_signed(DiagnosticWriter& w, int64_t value, int bits) {
  if (w.hex()) return write_hex(w, mask(uint64_t(value), bits));
  return w.write(std::to_string(value));
}

bool debug_unsigned(DiagnosticWriter& w, uint64_t value, int bits) {
  if (w.hex()) return write_hex(w, mask(value, bits));
  return w.write(std::to_string(value));
}

bool debug_double(DiagnosticWriter& w, double value) { return w.write(format_double(value)); }
bool debug_float(DiagnosticWriter& w, float value) { return w.write(format_float(value)); }

bool debug_string(DiagnosticWriter& w, std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (non_printable(cp) || grapheme_extend(cp)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return w.write(out);
}

bool debug_bytes(DiagnosticWriter& w, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  for (uint8_t b : bytes) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out += char(b);
        } else {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
    }
  }
  out += "\"";
  return w.write(out);
}

bool debug_unknown_fields(DiagnosticWriter& w, const UnknownFields& fields) {
  const UnknownFieldMap* map = fields.get();
  if (!map) return w.write(kAbsent);
  auto number = [](DiagnosticWriter& inner, uint32_t n) { return debug_unsigned(inner, n, 32); };
  auto values = [](DiagnosticWriter& inner, const UnknownValues& v) {
    auto u32 = [](DiagnosticWriter& x, uint32_t n) { return debug_unsigned(x, n, 32); };
    auto u64 = [](DiagnosticWriter& x, uint64_t n) { return debug_unsigned(x, n, 64); };
    auto byte_list = [](DiagnosticWriter& x, const Bytes& b) {
      return x.list(b.span(), [](DiagnosticWriter& y, uint8_t c) { return debug_unsigned(y, c, 8); });
    };
    return inner.record("UnknownValues")
        .field("fixed32", [&](DiagnosticWriter& x) { return x.list(v.fixed32, u32); })
        .field("fixed64", [&](DiagnosticWriter& x) { return x.list(v.fixed64, u64); })
        .field("varint", [&](DiagnosticWriter& x) { return x.list(v.varint, u64); })
        .field("length_delimited", [&](DiagnosticWriter& x) { return x.list(v.length_delimited, byte_list); })
        .finish();
  };
  return w.tuple(kPresent, [&](DiagnosticWriter& inner) { return inner.map(*map, number, values); });
}

bool debug_trailer(DiagnosticWriter& w, const UnknownFields& fields, const CachedSize& size) {
  return w.record("SpecialFields")
      .field("unknown_fields", [&](DiagnosticWriter& x) { return debug_unknown_fields(x, fields); })
      .field("cached_size", [&](DiagnosticWriter& x) { return debug_unsigned(x, size.get(), 64); })
      .finish();
}

}  // namespace base::wire
