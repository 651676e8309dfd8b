#include "ipc/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace ipc::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(const unsigned char* s, size_t i, size_t n) {
  const auto c = text::utf8_char_at(std::string_view(reinterpret_cast<const char*>(s), n), i);
  return c ? c->length : 0;
}

void append_shortest(std::string& out, double v, bool is_f32) {
  char buf[64];
  double mag = std::fabs(v);
  std::to_chars_result r;
  bool sci = mag != 0 && (mag >= 1e16 || mag < 1e-4);
  auto fmt = sci ? std::chars_format::scientific : std::chars_format::fixed;
  if (is_f32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (!sci) {
    out.append(s);
    if (s.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // "2.5e-05" -> "2.5e-5", "1e+16" -> "1e16"
  size_t e = s.find('e');
  out.append(s.substr(0, e));
  out.push_back('e');
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (neg) {
    out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
}

class TokenSax {
 public:
  TokenSax(std::vector<Token>& out, std::string& err) : out_(out), err_(err) {}

  bool null() { return push(Tok::Null); }
  bool boolean(bool v) { return push(v ? Tok::True : Tok::False); }
  bool number_integer(int64_t v) {
    // The lexer hands "-0" over as the signed integer 0; it is a float.
    if (v == 0) {
      Token& t = add(Tok::Float);
      t.f = -0.0;
      return true;
    }
    add(Tok::Signed).i = v;
    return true;
  }
  bool number_unsigned(uint64_t v) {
    add(Tok::Unsigned).u = v;
    return true;
  }
  bool number_float(double v, const std::string&) {
    add(Tok::Float).f = v;
    return true;
  }
  bool string(std::string& v) {
    add(Tok::String).s = std::move(v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) { return push(Tok::BeginObject); }
  bool key(std::string& v) {
    add(Tok::Key).s = std::move(v);
    return true;
  }
  bool end_object() { return push(Tok::EndObject); }
  bool start_array(size_t) { return push(Tok::BeginArray); }
  bool end_array() { return push(Tok::EndArray); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    err_ = ex.what();
    return false;
  }

 private:
  Token& add(Tok k) {
    Token& t = out_.emplace_back();
    t.kind = k;
    return t;
  }
  bool push(Tok k) {
    add(k);
    return true;
  }
  std::vector<Token>& out_;
  std::string& err_;
};

}  // namespace

void Writer::str(std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8_len(p, i, n);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void Writer::u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) {
    non_finite = true;
    null();
    return;
  }
  append_f32(out, v);
}

void append_f32(std::string& out, float v) { append_shortest(out, v, true); }

bool tokenize(std::string_view text, std::vector<Token>& out, std::string& err) {
  out.clear();
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    err = "a byte order mark is not JSON";
    return false;
  }
  out.reserve(text.size() / 6 + 4);
  TokenSax sax(out, err);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
  if (!ok && err.empty()) err = "not JSON";
  return ok;
}

bool Src::enter() {
  if (!held && ++depth > kMaxDepth) return fail("recursion limit exceeded");
  ++t;
  return true;
}

void Src::skip() {
  int level = 0;
  do {
    switch (t->kind) {
      case Tok::BeginArray:
      case Tok::BeginObject: ++level; break;
      case Tok::EndArray:
      case Tok::EndObject: --level; break;
      default: break;
    }
    ++t;
  } while (level > 0);
}

bool Src::hold(Src& out) {
  Token* start = t;
  int level = 0;
  int deepest = 0;
  do {
    switch (t->kind) {
      case Tok::BeginArray:
      case Tok::BeginObject:
        if (++level > deepest) deepest = level;
        break;
      case Tok::EndArray:
      case Tok::EndObject: --level; break;
      default: break;
    }
    ++t;
  } while (level > 0);
  if (!held && depth + deepest > kMaxDepth) return fail("recursion limit exceeded");
  out.t = start;
  out.end = t;
  out.held = true;
  out.depth = depth;
  out.err = err;
  return true;
}

bool Src::fail(std::string text) {
  if (err && err->empty()) *err = std::move(text);
  return false;
}

std::string Src::describe() const {
  switch (t->kind) {
    case Tok::Null: return "null";
    case Tok::True: return "boolean `true`";
    case Tok::False: return "boolean `false`";
    case Tok::Unsigned: return "integer `" + std::to_string(t->u) + "`";
    case Tok::Signed: return "integer `" + std::to_string(t->i) + "`";
    case Tok::Float: {
      std::string s = "floating point `";
      append_shortest(s, t->f, false);
      return s + "`";
    }
    case Tok::String: {
      Writer w;
      w.str(t->s);
      return "string " + w.out;
    }
    case Tok::BeginArray: return "sequence";
    case Tok::BeginObject: return "map";
    default: return "end of value";
  }
}

bool Src::invalid_type(std::string_view expected) {
  return fail("invalid type: " + describe() + ", expected " + std::string(expected));
}

bool Src::invalid_value(std::string_view found, std::string_view expected) {
  return fail("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

bool Src::invalid_length(size_t n, std::string_view expected) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

}  // namespace ipc::json
