#include "ipc/codec.h"

#include <array>
#include <cmath>
#include <tuple>
#include <utility>

#include "text/utf8.h"

namespace ipc::codec {

namespace {

constexpr auto kKeyNames = [] {
  std::array<std::string_view, kKeyNameCount> names{};
  for (size_t i = 0; i < marlow::kNamedKeyCount; ++i) names[i] = marlow::kNamedKeyNames[i];
  names[static_cast<size_t>(KeyName::Layout)] = "Layout";
  names[static_cast<size_t>(KeyName::Raw)] = "Raw";
  return names;
}();
constexpr std::string_view kButtonNames[] = {"Left",     "Middle",     "Right",      "Back",       "Forward",
                                             "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
constexpr std::string_view kModeNames[] = {"Check", "Consume"};

// Members of the object that starts at `p`, not consuming anything.
size_t count_members(const Token* p) {
  size_t n = 0;
  ++p;
  while (p->kind != Tok::EndObject) {
    ++n;
    ++p;  // key
    int level = 0;
    do {
      if (p->kind == Tok::BeginArray || p->kind == Tok::BeginObject) ++level;
      else if (p->kind == Tok::EndArray || p->kind == Tok::EndObject) --level;
      ++p;
    } while (level > 0);
  }
  return n;
}

// An object of one member: the member's name, positioned at its value.
bool open_single_member(Src& s, const std::string_view* names, size_t n, size_t& idx) {
  if (s.held && count_members(s.t) != 1) return s.invalid_value("map", "map with a single key");
  if (!s.enter()) return false;
  if (s.at(Tok::EndObject)) return s.fail("expected value");
  if (!lookup(s, s.peek().s, names, n, idx)) return false;
  ++s.t;
  return true;
}

bool close_single_member(Src& s) {
  if (!s.at(Tok::EndObject)) return s.fail("expected value");
  s.leave();
  return true;
}

// null, or {} in a held value: the value of a unit variant inside a one-member object.
bool read_unit_value(Src& s) {
  if (s.at(Tok::Null)) {
    ++s.t;
    return true;
  }
  if (s.held && s.at(Tok::BeginObject) && s.t[1].kind == Tok::EndObject) {
    s.t += 2;
    return true;
  }
  return s.invalid_type("unit");
}

// A unit variant: its name, or a one-member object; `otherwise` answers any other text value.
template <class Otherwise>
bool read_unit_variant(Src& s, const std::string_view* names, size_t n, size_t& idx, Otherwise otherwise) {
  if (s.at(Tok::String)) {
    if (!lookup(s, s.peek().s, names, n, idx)) return false;
    ++s.t;
    return true;
  }
  if (s.at(Tok::BeginObject)) {
    if (!open_single_member(s, names, n, idx)) return false;
    if (!read_unit_value(s)) return false;
    return close_single_member(s);
  }
  if (s.held) return s.invalid_type("string or map");
  return otherwise();
}

// A leaf enum of unit variants.
bool read_unit_leaf(Src& s, const std::string_view* names, size_t n, size_t& idx, std::string_view kind) {
  return read_unit_variant(s, names, n, idx, [&] { return s.invalid_type(kind); });
}

// The one Unicode scalar value a string holds, or false.
bool single_char(std::string_view s, uint32_t& cp) {
  const auto c = text::utf8_char_at(s, 0);
  if (!c || c->length != s.size()) return false;
  cp = c->value;
  return true;
}

// A member of a lenient record: a value that does not fit leaves the default.
template <class T, class F>
void lenient(Src& s, T& member, F&& read_strict) {
  std::string scratch;
  Src sub = s;
  sub.err = &scratch;
  if (read_strict(sub)) {
    s.t = sub.t;
  } else {
    s.skip();
    member = T{};
  }
}

// A record that takes an object or its members by position; members read by `member`.
template <class F>
bool read_lenient_record(Src& s, const std::string_view* names, size_t n, std::string_view expect, F&& member) {
  if (s.at(Tok::BeginObject)) {
    if (!s.enter()) return false;
    uint32_t seen = 0;
    while (!s.at(Tok::EndObject)) {
      const std::string& key = s.peek().s;
      size_t i = n;
      for (size_t k = 0; k < n; ++k) {
        if (names[k] == key) {
          i = k;
          break;
        }
      }
      if (i == n) {
        ++s.t;
        s.skip();
        continue;
      }
      if (seen & (1u << i)) return s.fail("duplicate field `" + std::string(names[i]) + "`");
      ++s.t;
      seen |= 1u << i;
      if (!member(s, i)) return false;
    }
    s.leave();
    return true;
  }
  if (s.at(Tok::BeginArray)) {
    if (!s.enter()) return false;
    size_t i = 0;
    while (!s.at(Tok::EndArray)) {
      if (i == n) return close_sequence(s, n);
      if (!member(s, i)) return false;
      ++i;
    }
    s.leave();
    return true;
  }
  return s.invalid_type(expect);
}

bool read_bool_map(Src& s, std::map<std::string, bool>& out) {
  if (!s.at(Tok::BeginObject)) return s.invalid_type("a map");
  if (!s.enter()) return false;
  while (!s.at(Tok::EndObject)) {
    std::string key = std::move(s.peek().s);
    ++s.t;
    bool v = false;
    if (!read_bool(s, v)) return false;
    out.insert_or_assign(std::move(key), v);
  }
  s.leave();
  return true;
}

}  // namespace

std::string_view key_name_of(KeyName k) { return kKeyNames[static_cast<size_t>(k)]; }

bool lookup(Src& s, std::string_view name, const std::string_view* names, size_t n, size_t& idx) {
  for (size_t i = 0; i < n; ++i) {
    if (names[i] == name) {
      idx = i;
      return true;
    }
  }
  std::string text = "unknown variant `" + std::string(name) + "`, expected ";
  if (n == 1) {
    text += "`" + std::string(names[0]) + "`";
  } else if (n == 2) {
    text += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    text += "one of ";
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ", ";
      text += "`" + std::string(names[i]) + "`";
    }
  }
  return s.fail(std::move(text));
}

bool close_sequence(Src& s, size_t n) {
  if (s.at(Tok::EndArray)) {
    s.leave();
    return true;
  }
  if (!s.held) return s.fail("trailing characters");
  size_t total = n;
  while (!s.at(Tok::EndArray)) {
    s.skip();
    ++total;
  }
  return s.invalid_length(total, std::to_string(n) + " elements in sequence");
}

bool read_tag_value(Src& s, const std::string_view* names, size_t n, size_t& idx) {
  return read_unit_variant(s, names, n, idx, [&] { return s.fail("expected value"); });
}

bool read_i64_range(Src& s, int64_t lo, int64_t hi, std::string_view what, int64_t& out) {
  const Token& t = s.peek();
  if (t.kind == Tok::Unsigned) {
    if (t.u > static_cast<uint64_t>(hi)) return s.invalid_value("integer `" + std::to_string(t.u) + "`", what);
    out = static_cast<int64_t>(t.u);
  } else if (t.kind == Tok::Signed) {
    if (t.i < lo) return s.invalid_value("integer `" + std::to_string(t.i) + "`", what);
    out = t.i;
  } else {
    return s.invalid_type(what);
  }
  ++s.t;
  return true;
}

bool read_u64_range(Src& s, uint64_t hi, std::string_view what, uint64_t& out) {
  const Token& t = s.peek();
  if (t.kind == Tok::Unsigned) {
    if (t.u > hi) return s.invalid_value("integer `" + std::to_string(t.u) + "`", what);
    out = t.u;
  } else if (t.kind == Tok::Signed) {
    return s.invalid_value("integer `" + std::to_string(t.i) + "`", what);
  } else {
    return s.invalid_type(what);
  }
  ++s.t;
  return true;
}

bool read_bool(Src& s, bool& out) {
  if (s.at(Tok::True) || s.at(Tok::False)) {
    out = s.at(Tok::True);
    ++s.t;
    return true;
  }
  return s.invalid_type("a boolean");
}

bool read_string(Src& s, std::string& out) {
  if (!s.at(Tok::String)) return s.invalid_type("a string");
  out = std::move(s.peek().s);
  ++s.t;
  return true;
}

bool read_f32(Src& s, float& out) {
  const Token& t = s.peek();
  double d = 0;
  if (t.kind == Tok::Unsigned) d = static_cast<double>(t.u);
  else if (t.kind == Tok::Signed) d = static_cast<double>(t.i);
  else if (t.kind == Tok::Float) d = t.f;
  else return s.invalid_type("f32");
  // Beyond the float range the nearest value is an infinity; converting such a
  // double directly is undefined.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  if (std::fabs(d) >= kRoundsToInfinity) {
    out = d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(d);
  }
  ++s.t;
  return true;
}

bool read_bytes(Src& s, Bytes& out, bool string_too) {
  out.clear();
  if (string_too && s.at(Tok::String)) {
    const std::string& text = s.peek().s;
    out.assign(text.begin(), text.end());
    ++s.t;
    return true;
  }
  if (!s.at(Tok::BeginArray)) return s.invalid_type(string_too ? "byte array" : "a sequence");
  if (!s.enter()) return false;
  while (!s.at(Tok::EndArray)) {
    uint8_t b = 0;
    if (!read_int(s, b, "u8")) return false;
    out.push_back(b);
  }
  s.leave();
  return true;
}

bool read_button(Src& s, MouseButton& out) {
  size_t idx = 0;
  if (!read_unit_leaf(s, kButtonNames, std::size(kButtonNames), idx, "enum MouseButton")) return false;
  out = static_cast<MouseButton>(idx);
  return true;
}

bool read_mode(Src& s, SwitchSidesUuidMode& out) {
  size_t idx = 0;
  if (!read_unit_leaf(s, kModeNames, std::size(kModeNames), idx, "enum SwitchSidesUuidMode")) return false;
  out = static_cast<SwitchSidesUuidMode>(idx);
  return true;
}

bool read_key(Src& s, Key& out) {
  size_t idx = 0;
  if (s.at(Tok::String)) {
    if (!lookup(s, s.peek().s, kKeyNames.data(), kKeyNameCount, idx)) return false;
    auto name = static_cast<KeyName>(idx);
    if (name == KeyName::Layout || name == KeyName::Raw) {
      return s.fail("invalid type: unit variant, expected newtype variant");
    }
    ++s.t;
    out = Key::named(name);
    return true;
  }
  if (!s.at(Tok::BeginObject)) {
    if (s.held) return s.invalid_type("string or map");
    return s.fail("expected value");
  }
  if (!open_single_member(s, kKeyNames.data(), kKeyNameCount, idx)) return false;
  auto name = static_cast<KeyName>(idx);
  if (name == KeyName::Layout) {
    uint32_t cp = 0;
    if (!s.at(Tok::String)) return s.invalid_type("a character");
    if (!single_char(s.peek().s, cp)) return s.invalid_value(s.describe(), "a character");
    ++s.t;
    out = Key::layout(static_cast<char32_t>(cp));
  } else if (name == KeyName::Raw) {
    uint16_t code = 0;
    if (!read_int(s, code, "u16")) return false;
    out = Key::raw(code);
  } else {
    if (!read_unit_value(s)) return false;
    out = Key::named(name);
  }
  return close_single_member(s);
}

void write_key(Writer& w, const Key& k) {
  if (k.name == KeyName::Layout) {
    w.raw("{\"Layout\":");
    std::string ch;
    // A value that is no Unicode scalar cannot be sent.
    if (k.value > 0x10FFFF || (k.value >= 0xD800 && k.value <= 0xDFFF)) w.bad_utf8 = true;
    else text::append_utf8(ch, k.value);
    w.str(ch);
    w.raw('}');
  } else if (k.name == KeyName::Raw) {
    w.raw("{\"Raw\":");
    w.u64(k.value);
    w.raw('}');
  } else {
    w.raw('"');
    w.raw(kKeyNames[static_cast<size_t>(k.name)]);
    w.raw('"');
  }
}

namespace {

// One JSON object written member by member, in the order of the calls: the
// store's records have no field table. The closing brace comes with the end.
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& w) : w_(w) { w_.raw('{'); }
  ~ObjectWriter() { w_.raw('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <class T>
  ObjectWriter& member(std::string_view name, const T& value) {
    w_.raw(std::exchange(first_, false) ? "\"" : ",\"");
    w_.raw(name);
    w_.raw("\":");
    write(w_, value);
    return *this;
  }

 private:
  Writer& w_;
  bool first_ = true;
};

}  // namespace

void write_socks(Writer& w, const Socks5Server& s) {
  ObjectWriter o(w);
  o.member("proxy", s.proxy).member("username", s.username).member("password", s.password);
}

void write_config(Writer& w, const Config& c) {
  ObjectWriter o(w);
  if (!c.id.empty()) o.member("id", c.id);
  o.member("enc_id", c.enc_id).member("password", c.password).member("salt", c.salt);
  o.member("key_pair", std::tie(c.key_pair.secret_key, c.key_pair.public_key));
  o.member("key_confirmed", c.key_confirmed).member("keys_confirmed", c.keys_confirmed);
}

void write_config2(Writer& w, const Config2& c) {
  ObjectWriter o(w);
  o.member("rendezvous_server", c.rendezvous_server).member("nat_type", c.nat_type).member("serial", c.serial);
  o.member("unlock_pin", c.unlock_pin).member("trusted_devices", c.trusted_devices);
  o.member("socks", c.socks).member("options", c.options);
}

bool read_socks(Src& s, Socks5Server& out) {
  static constexpr std::string_view kNames[] = {"proxy", "username", "password"};
  std::string* members[] = {&out.proxy, &out.username, &out.password};
  return read_lenient_record(s, kNames, 3, "struct Socks5Server", [&](Src& src, size_t i) {
    lenient(src, *members[i], [&](Src& sub) { return read_string(sub, *members[i]); });
    return true;
  });
}

bool read_config(Src& s, Config& out) {
  static constexpr std::string_view kNames[] = {"id",       "enc_id",        "password",      "salt",
                                                "key_pair", "key_confirmed", "keys_confirmed"};
  return read_lenient_record(s, kNames, 7, "struct Config", [&](Src& src, size_t i) {
    switch (i) {
      case 0: lenient(src, out.id, [&](Src& sub) { return read_string(sub, out.id); }); break;
      case 1: lenient(src, out.enc_id, [&](Src& sub) { return read_string(sub, out.enc_id); }); break;
      case 2: lenient(src, out.password, [&](Src& sub) { return read_string(sub, out.password); }); break;
      case 3: lenient(src, out.salt, [&](Src& sub) { return read_string(sub, out.salt); }); break;
      case 4:
        lenient(src, out.key_pair, [&](Src& sub) {
          std::tuple<Bytes, Bytes> pair;
          if (!read_tuple(sub, pair)) return false;
          out.key_pair.secret_key = std::move(std::get<0>(pair));
          out.key_pair.public_key = std::move(std::get<1>(pair));
          return true;
        });
        break;
      case 5: lenient(src, out.key_confirmed, [&](Src& sub) { return read_bool(sub, out.key_confirmed); }); break;
      default:
        lenient(src, out.keys_confirmed, [&](Src& sub) {
          out.keys_confirmed.clear();
          return read_bool_map(sub, out.keys_confirmed);
        });
    }
    return true;
  });
}

bool read_config2(Src& s, Config2& out) {
  static constexpr std::string_view kNames[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                                "trusted_devices",   "socks",    "options"};
  return read_lenient_record(s, kNames, 7, "struct Config2", [&](Src& src, size_t i) {
    switch (i) {
      case 0:
        lenient(src, out.rendezvous_server, [&](Src& sub) { return read_string(sub, out.rendezvous_server); });
        break;
      case 1: lenient(src, out.nat_type, [&](Src& sub) { return read_int(sub, out.nat_type, "i32"); }); break;
      case 2: lenient(src, out.serial, [&](Src& sub) { return read_int(sub, out.serial, "i32"); }); break;
      case 3: lenient(src, out.unlock_pin, [&](Src& sub) { return read_string(sub, out.unlock_pin); }); break;
      case 4:
        lenient(src, out.trusted_devices, [&](Src& sub) { return read_string(sub, out.trusted_devices); });
        break;
      case 5: return read(src, out.socks);  // the one strict member
      default:
        lenient(src, out.options, [&](Src& sub) { return read(sub, out.options); });
    }
    return true;
  });
}

}  // namespace ipc::codec

namespace ipc {

std::string_view key_name(KeyName k) { return codec::key_name_of(k); }

// The two ends of a frame's text, declared beside `Data`.
wyq_common::Result<std::string> serialize(const Data& data) {
  json::Writer w;
  codec::write(w, data);
  if (w.bad_utf8) return wyq_common::make_error("IPC message " + std::string(data.variant_name()) +
                                                " holds text that is not valid UTF-8");
  if (w.non_finite) return wyq_common::make_error("whiteboard cursor position is not a finite number");
  return std::move(w.out);
}

namespace detail {

namespace {

bool read_frame(std::string_view text, Data& out, std::string& err) {
  if (text.size() > kMaxFrameJson) {
    err = "IPC frame above the JSON size limit";
    return false;
  }
  // Reused per thread so a busy channel does not reallocate its tokens per frame.
  thread_local std::vector<json::Token> tokens;
  if (!json::tokenize(text, tokens, err)) return false;
  json::Src s;
  s.t = tokens.data();
  s.end = tokens.data() + tokens.size();
  s.err = &err;
  bool ok = codec::read(s, out);
  if (tokens.capacity() > (size_t{1} << 16)) std::vector<json::Token>().swap(tokens);  // keep no huge buffer
  if (!ok && err.empty()) err = "not a Data value";
  return ok;
}

}  // namespace

wyq_common::Result<Data> parse_verbose(std::string_view text) {
  Data out;
  std::string err;
  if (!read_frame(text, out, err)) return wyq_common::make_error(std::move(err));
  return out;
}

}  // namespace detail

std::optional<Data> parse(std::string_view text) {
  std::optional<Data> out(std::in_place);
  std::string err;
  if (!detail::read_frame(text, *out, err)) return std::nullopt;
  return out;
}

}  // namespace ipc
