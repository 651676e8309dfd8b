// A strict reader of HTTP/1.x response heads (RFC 9112 syntax), with the
// leniency proxies rely on: bare line feeds end lines and empty lines before the
// status line are skipped.

#include "wyq_common/proxy/http_head.h"

namespace wyq_common::http {
namespace {

inline std::unexpected<Error> Fail(std::string text) { return make_error(std::move(text)); }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Field values and reason phrases: visible characters, space, tab, obs-text.
bool is_text_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  size_t pos() const { return pos_; }
  void advance(size_t n = 1) { pos_ += n; }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

enum class Eol { Done, Partial, Bad };

// Consumes "\r\n" or "\n".
Eol line_end(Cursor& c) {
  if (c.at_end()) return Eol::Partial;
  if (c.peek() == '\n') {
    c.advance();
    return Eol::Done;
  }
  if (c.peek() != '\r') return Eol::Bad;
  c.advance();
  if (c.at_end()) return Eol::Partial;
  if (c.peek() != '\n') return Eol::Bad;
  c.advance();
  return Eol::Done;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return value;
  }
  return std::nullopt;
}

Result<ResponseHead> parse_response_head(std::string_view text, size_t max_headers) {
  ResponseHead head;
  Cursor c(text);
  // Empty lines before the status line are skipped.
  for (;;) {
    if (c.at_end()) return head;
    if (c.peek() == '\n') {
      c.advance();
    } else if (c.peek() == '\r') {
      if (c.rest().size() < 2) return head;
      if (c.rest()[1] != '\n') return Fail("invalid new line");
      c.advance(2);
    } else {
      break;
    }
  }

  constexpr std::string_view kVersion = "HTTP/1.";
  std::string_view rest = c.rest();
  for (size_t i = 0; i < kVersion.size(); ++i) {
    if (i >= rest.size()) return head;
    if (rest[i] != kVersion[i]) return Fail("invalid HTTP version");
  }
  c.advance(kVersion.size());
  if (c.at_end()) return head;
  if (c.peek() != '0' && c.peek() != '1') return Fail("invalid HTTP version");
  c.advance();
  if (c.at_end()) return head;
  if (c.peek() != ' ') return Fail("invalid HTTP version");
  c.advance();

  uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (c.at_end()) return head;
    unsigned char d = c.peek();
    if (d < '0' || d > '9') return Fail("invalid response status");
    code = static_cast<uint16_t>(code * 10 + (d - '0'));
    c.advance();
  }
  if (c.at_end()) return head;
  if (c.peek() == ' ') {
    c.advance();
    size_t start = c.pos();
    while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_text_char(c.peek())) return Fail("invalid response status");
      c.advance();
    }
    head.reason = std::string(text.substr(start, c.pos() - start));
  } else if (c.peek() != '\r' && c.peek() != '\n') {
    return Fail("invalid response status");
  }
  switch (line_end(c)) {
    case Eol::Partial: return head;
    case Eol::Bad: return Fail("invalid response status");
    case Eol::Done: break;
  }
  head.code = code;

  for (;;) {
    if (c.at_end()) return head;
    // The empty line ends the head.
    if (c.peek() == '\r' || c.peek() == '\n') {
      switch (line_end(c)) {
        case Eol::Partial: return head;
        case Eol::Bad: return Fail("invalid new line");
        case Eol::Done: break;
      }
      head.complete = true;
      head.length = c.pos();
      return head;
    }
    size_t name_start = c.pos();
    while (!c.at_end() && is_token_char(c.peek())) c.advance();
    if (c.at_end()) return head;
    if (c.peek() != ':' || c.pos() == name_start) return Fail("invalid header name");
    std::string name(text.substr(name_start, c.pos() - name_start));
    c.advance();
    while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) c.advance();
    size_t value_start = c.pos();
    while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_text_char(c.peek())) return Fail("invalid header value");
      c.advance();
    }
    if (c.at_end()) return head;
    std::string_view value = text.substr(value_start, c.pos() - value_start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    switch (line_end(c)) {
      case Eol::Partial: return head;
      case Eol::Bad: return Fail("invalid header value");
      case Eol::Done: break;
    }
    if (head.headers.size() >= max_headers) return Fail("too many headers");
    head.headers.emplace_back(std::move(name), std::string(value));
  }
}

}  // namespace wyq_common::http
