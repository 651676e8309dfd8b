// The debug form of a frame and of the kinds debug_form.h leaves out of line.

#include "ipc/debug_form.h"

#include "text/utf8.h"

namespace ipc {

std::string fmt_debug(const Data& data) {
  dbg::Out o;
  dbg::debug(o, data);
  return std::move(o.s);
}

std::string fmt_debug_pretty(const Data& data) {
  dbg::Out o;
  o.pretty = true;
  dbg::debug(o, data);
  return std::move(o.s);
}

namespace dbg {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void hex_escape(std::string& out, uint32_t cp) {
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 15];
    cp >>= 4;
  } while (cp);
  while (n) out += buf[--n];
  out += '}';
}

bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  // Line and paragraph separators, bidirectional controls and the BOM would
  // break or disguise a log line.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return false;
  return true;
}

}  // namespace

void quoted(Out& o, std::string_view text) {
  std::string& out = o.s;
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0x80) {
      const auto ch = text::utf8_char_at(text, i);
      if (!ch) {
        // Not UTF-8: show the byte, never pass it into the log.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        ++i;
        continue;
      }
      cp = ch->value;
      len = ch->length;
    }
    if (printable(cp)) {
      out.append(text.data() + i, len);
    } else {
      hex_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

void byte_literal(Out& o, const Bytes& bytes) {
  std::string& out = o.s;
  out += "b\"";
  for (uint8_t b : bytes) {
    switch (b) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += static_cast<char>(b);
        } else {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
    }
  }
  out += '"';
}

void socks(Out& o, const Socks5Server& s) {
  o.s += "Socks5Server";
  Group g(o, " {", '}', true);
  quoted(g.member("proxy"), s.proxy);
  quoted(g.member("username"), s.username);
  g.member("password").s += kMask;  // also when empty
}

void config(Out& o, const Config& c) {
  o.s += "Config";
  Group g(o, " {", '}', true);
  quoted(g.member("id"), c.id);
  quoted(g.member("enc_id"), c.enc_id);
  g.member("password").s += kMask;
  g.member("salt").s += kMask;
  g.member("key_pair").s += kMask;
  debug(g.member("key_confirmed"), c.key_confirmed);
  debug(g.member("keys_confirmed"), c.keys_confirmed);
}

void config2(Out& o, const Config2& c) {
  o.s += "Config2";
  Group g(o, " {", '}', true);
  quoted(g.member("rendezvous_server"), c.rendezvous_server);
  debug(g.member("nat_type"), c.nat_type);
  debug(g.member("serial"), c.serial);
  g.member("unlock_pin").s += kMask;
  quoted(g.member("trusted_devices"), c.trusted_devices);
  debug(g.member("socks"), c.socks);
  debug(g.member("options"), c.options);
}

void key(Out& o, const Key& k) {
  o.s += key_name(k.name);
  if (k.name == KeyName::Layout) {
    o.s += "(***)";  // the character typed may be part of a password
  } else if (k.name == KeyName::Raw) {
    o.s += "(" + std::to_string(k.value) + ")";
  }
}

}  // namespace dbg

}  // namespace ipc
