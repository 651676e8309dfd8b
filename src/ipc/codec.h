#pragma once

// The generic writer, reader and debug form of the IPC kinds. Every tagged
// kind (Data, FS and the nested kinds) goes through one template each way, so
// the text path and the held path share every rule; a held value differs only
// in the two forms `Src::held` admits.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/data.h"
#include "ipc/json.h"

namespace ipc::codec {

using json::Src;
using json::Tok;
using json::Token;
using json::Writer;

// ---- type traits ----

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_text_map : std::false_type {};
template <class V> struct is_text_map<std::map<std::string, V>> : std::true_type {};

template <class K>
concept TaggedKind = requires {
  K::kind_name;
  typename std::variant_size<decltype(K::value)>::type;
};

template <class K> using VariantOf = decltype(K::value);
template <class K> inline constexpr size_t kVariants = std::variant_size_v<VariantOf<K>>;

template <class K>
constexpr std::array<std::string_view, kVariants<K>> variant_names() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, VariantOf<K>>::tag...};
  }(std::make_index_sequence<kVariants<K>>{});
}

template <class Rec>
constexpr auto field_names() {
  constexpr auto fs = fields_of<Rec>();
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fs).name...};
  }(std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{});
}

template <class Rec>
constexpr auto field_flags() {
  constexpr auto fs = fields_of<Rec>();
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<uint8_t, sizeof...(I)>{std::get<I>(fs).flags...};
  }(std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{});
}

// ---- non-template pieces (codec.cpp) ----

std::string_view key_name_of(KeyName k);
void write_key(Writer& w, const Key& k);
void write_config(Writer& w, const Config& c);
void write_config2(Writer& w, const Config2& c);
void write_socks(Writer& w, const Socks5Server& s);
bool read_key(Src& s, Key& out);
bool read_button(Src& s, MouseButton& out);
bool read_mode(Src& s, SwitchSidesUuidMode& out);
bool read_config(Src& s, Config& out);
bool read_config2(Src& s, Config2& out);
bool read_socks(Src& s, Socks5Server& out);
bool read_bytes(Src& s, Bytes& out, bool string_too);
bool read_string(Src& s, std::string& out);
bool read_bool(Src& s, bool& out);
bool read_f32(Src& s, float& out);
bool read_i64_range(Src& s, int64_t lo, int64_t hi, std::string_view what, int64_t& out);
bool read_u64_range(Src& s, uint64_t hi, std::string_view what, uint64_t& out);
// A name from `names`, or the unknown-variant failure listing them.
bool lookup(Src& s, std::string_view name, const std::string_view* names, size_t n, size_t& idx);
// The tail of a sequence: the closing bracket, or the too-long failure.
bool close_sequence(Src& s, size_t n);

template <class T>
bool read_int(Src& s, T& out, std::string_view what) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!read_i64_range(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what, v)) return false;
    out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (!read_u64_range(s, std::numeric_limits<T>::max(), what, v)) return false;
    out = static_cast<T>(v);
  }
  return true;
}

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else return "u64";
}

// ---- writing ----

template <class T> void write(Writer& w, const T& v);
template <class K> void write_tagged(Writer& w, const K& k);

template <class Rec>
void write_fields_object(Writer& w, const Rec& r, bool first) {
  constexpr auto fs = fields_of<Rec>();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (fd.flags & kFieldNotInJson) return;
          if (!first) w.raw(',');
          first = false;
          w.str(fd.name);
          w.raw(':');
          if (fd.flags & kFieldRawFrame) {
            w.raw("[]");
          } else {
            write(w, r.*(fd.ptr));
          }
        };
        (one(f), ...);
      },
      fs);
}

template <class Rec>
void write_fields_array(Writer& w, const Rec& r) {
  constexpr auto fs = fields_of<Rec>();
  w.raw('[');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!first) w.raw(',');
          first = false;
          write(w, r.*(fd.ptr));
        };
        (one(f), ...);
      },
      fs);
  w.raw(']');
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.i64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.raw('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(',');
      write(w, v[i]);
    }
    w.raw(']');
  } else if constexpr (is_tuple<T>::value) {
    w.raw('[');
    std::apply(
        [&](const auto&... e) {
          bool first = true;
          ((first ? void(first = false) : w.raw(','), write(w, e)), ...);
        },
        v);
    w.raw(']');
  } else if constexpr (is_text_map<T>::value) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) w.raw(',');
      first = false;
      w.str(k);
      w.raw(':');
      write(w, val);
    }
    w.raw('}');
  } else if constexpr (std::is_same_v<T, FileListResult>) {
    if (v.value.index() == 0) {
      w.raw("{\"Ok\":");
      write(w, std::get<0>(v.value));
    } else {
      w.raw("{\"Err\":");
      w.str(std::get<1>(v.value));
    }
    w.raw('}');
  } else if constexpr (std::is_same_v<T, Key>) {
    write_key(w, v);
  } else if constexpr (std::is_same_v<T, MouseButton> || std::is_same_v<T, SwitchSidesUuidMode>) {
    static constexpr std::string_view kButtons[] = {"Left",     "Middle",     "Right",      "Back",       "Forward",
                                                    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
    static constexpr std::string_view kModes[] = {"Check", "Consume"};
    w.raw('"');
    if constexpr (std::is_same_v<T, MouseButton>) w.raw(kButtons[static_cast<size_t>(v)]);
    else w.raw(kModes[static_cast<size_t>(v)]);
    w.raw('"');
  } else if constexpr (std::is_same_v<T, whiteboard::Cursor>) {
    w.raw("{\"t\":\"Cursor\"");
    write_fields_object(w, v, false);
    w.raw('}');
  } else if constexpr (std::is_same_v<T, Socks5Server>) {
    write_socks(w, v);
  } else if constexpr (std::is_same_v<T, Config>) {
    write_config(w, v);
  } else if constexpr (std::is_same_v<T, Config2>) {
    write_config2(w, v);
  } else if constexpr (TaggedKind<T>) {
    write_tagged(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form");
  }
}

template <class K>
void write_tagged(Writer& w, const K& k) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        w.raw("{\"t\":\"");
        w.raw(A::tag);
        w.raw('"');
        if constexpr (shape_of<A>() != Shape::Unit) {
          w.raw(",\"c\":");
          if constexpr (shape_of<A>() == Shape::Value) {
            write(w, alt.value);
          } else if constexpr (shape_of<A>() == Shape::Record) {
            w.raw('{');
            write_fields_object(w, alt, true);
            w.raw('}');
          } else {
            write_fields_array(w, alt);
          }
        }
        w.raw('}');
      },
      k.value);
}

// ---- reading ----

template <class T> bool read(Src& s, T& out);
template <class K> bool read_tagged(Src& s, K& out);

inline std::string qualified(std::string_view kind, std::string_view tag) {
  std::string q(kind);
  q += "::";
  q += tag;
  return q;
}

// A record as an object: members in any order, others skipped, no repeats, all present.
template <class Rec>
bool read_fields_object(Src& s, Rec& r) {
  constexpr auto fs = fields_of<Rec>();
  constexpr auto names = field_names<Rec>();
  constexpr auto flags = field_flags<Rec>();
  constexpr size_t n = names.size();
  static_assert(n <= 32);
  if (!s.enter()) return false;
  uint32_t seen = 0;
  while (!s.at(Tok::EndObject)) {
    const std::string& key = s.peek().s;
    ++s.t;
    size_t fi = n;
    for (size_t i = 0; i < n; ++i) {
      if (!(flags[i] & kFieldNotInJson) && names[i] == key) {
        fi = i;
        break;
      }
    }
    if (fi == n) {
      s.skip();
      continue;
    }
    if (seen & (1u << fi)) return s.fail("duplicate field `" + std::string(names[fi]) + "`");
    bool ok = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto one = [&](const auto& fd) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r.*(fd.ptr))>, Bytes>) {
          ok = read_bytes(s, r.*(fd.ptr), fd.flags & kFieldBytesOrString);
          if (ok && (fd.flags & kFieldRawFrame)) (r.*(fd.ptr)).clear();
        } else {
          ok = read(s, r.*(fd.ptr));
        }
      };
      ((fi == I ? one(std::get<I>(fs)) : void()), ...);
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
    seen |= 1u << fi;
  }
  s.leave();
  for (size_t i = 0; i < n; ++i) {
    if (!(flags[i] & kFieldNotInJson) && !(seen & (1u << i))) {
      return s.fail("missing field `" + std::string(names[i]) + "`");
    }
  }
  return true;
}

// A record as an array of exactly its members in order.
template <class Rec>
bool read_fields_array(Src& s, Rec& r, std::string_view expect_len) {
  constexpr auto fs = fields_of<Rec>();
  constexpr size_t n = std::tuple_size_v<decltype(fs)>;
  if (!s.enter()) return false;
  bool ok = true;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!ok) return;
          if (s.at(Tok::EndArray)) {
            ok = s.invalid_length(i, expect_len);
            return;
          }
          ok = read(s, r.*(fd.ptr));
          ++i;
        };
        (one(f), ...);
      },
      fs);
  if (!ok) return false;
  return close_sequence(s, n);
}

template <class... T>
bool read_tuple(Src& s, std::tuple<T...>& out) {
  constexpr size_t n = sizeof...(T);
  const std::string expect = "a tuple of size " + std::to_string(n);
  if (!s.at(Tok::BeginArray)) return s.invalid_type(expect);
  if (!s.enter()) return false;
  bool ok = true;
  size_t i = 0;
  std::apply(
      [&](auto&... e) {
        auto one = [&](auto& el) {
          if (!ok) return;
          if (s.at(Tok::EndArray)) {
            ok = s.invalid_length(i, expect);
            return;
          }
          ok = read(s, el);
          ++i;
        };
        (one(e), ...);
      },
      out);
  if (!ok) return false;
  return close_sequence(s, n);
}

inline bool read_file_list_result(Src& s, FileListResult& out) {
  if (!s.at(Tok::BeginObject)) return s.invalid_type("enum FileListResult");
  if (!s.enter()) return false;
  if (s.at(Tok::EndObject)) return s.invalid_length(0, "map with a single key `Ok` or `Err`");
  std::string key = std::move(s.peek().s);
  ++s.t;
  if (key == "Ok") {
    Bytes b;
    if (!read_bytes(s, b, false)) return false;
    out = FileListResult::ok(std::move(b));
  } else if (key == "Err") {
    std::string e;
    if (!read_string(s, e)) return false;
    out = FileListResult::err(std::move(e));
  } else {
    return s.fail("unknown variant `" + key + "`, expected `Ok` or `Err`");
  }
  if (!s.at(Tok::EndObject)) return s.fail("expected a single member `Ok` or `Err`");
  s.leave();
  return true;
}

template <class T>
bool read(Src& s, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(s, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_int(s, out, int_name<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(s, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(s, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return read_bytes(s, out, false);
  } else if constexpr (is_optional<T>::value) {
    if (s.at(Tok::Null)) {
      ++s.t;
      out.reset();
      return true;
    }
    return read(s, out.emplace());
  } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
    // Trusted-device ids: byte arrays, or strings standing for their UTF-8 bytes.
    if (!s.at(Tok::BeginArray)) return s.invalid_type("a sequence");
    if (!s.enter()) return false;
    out.clear();
    while (!s.at(Tok::EndArray)) {
      if (!read_bytes(s, out.emplace_back(), true)) return false;
    }
    s.leave();
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!s.at(Tok::BeginArray)) return s.invalid_type("a sequence");
    if (!s.enter()) return false;
    out.clear();
    while (!s.at(Tok::EndArray)) {
      if (!read(s, out.emplace_back())) return false;
    }
    s.leave();
    return true;
  } else if constexpr (is_tuple<T>::value) {
    return read_tuple(s, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!s.at(Tok::BeginObject)) return s.invalid_type("a map");
    if (!s.enter()) return false;
    out.clear();
    while (!s.at(Tok::EndObject)) {
      std::string key = std::move(s.peek().s);
      ++s.t;
      std::string val;
      if (!read_string(s, val)) return false;
      // Written maps come in key order, so the end is the right place for most entries.
      out.insert_or_assign(out.end(), std::move(key), std::move(val));
    }
    s.leave();
    return true;
  } else if constexpr (std::is_same_v<T, FileListResult>) {
    return read_file_list_result(s, out);
  } else if constexpr (std::is_same_v<T, Key>) {
    return read_key(s, out);
  } else if constexpr (std::is_same_v<T, MouseButton>) {
    return read_button(s, out);
  } else if constexpr (std::is_same_v<T, SwitchSidesUuidMode>) {
    return read_mode(s, out);
  } else if constexpr (std::is_same_v<T, whiteboard::Cursor>) {
    // An object (its own "t" skipped like any other member) or the five values in order.
    if (s.at(Tok::BeginObject)) return read_fields_object(s, out);
    if (s.at(Tok::BeginArray)) return read_fields_array(s, out, "struct Cursor with 5 elements");
    return s.invalid_type("struct Cursor");
  } else if constexpr (std::is_same_v<T, Socks5Server>) {
    return read_socks(s, out);
  } else if constexpr (std::is_same_v<T, Config>) {
    return read_config(s, out);
  } else if constexpr (std::is_same_v<T, Config2>) {
    return read_config2(s, out);
  } else if constexpr (TaggedKind<T>) {
    return read_tagged(s, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form");
    return false;
  }
}

template <class K, class A>
bool read_alt_content(Src& s, A& a) {
  if constexpr (shape_of<A>() == Shape::Unit) {
    if (s.at(Tok::Null)) {
      ++s.t;
      return true;
    }
    return s.invalid_type("unit variant " + qualified(K::kind_name, A::tag));
  } else if constexpr (shape_of<A>() == Shape::Value) {
    return read(s, a.value);
  } else if constexpr (shape_of<A>() == Shape::Record) {
    if (!s.at(Tok::BeginObject)) return s.invalid_type("struct variant " + qualified(K::kind_name, A::tag));
    return read_fields_object(s, a);
  } else {
    const std::string what = "tuple variant " + qualified(K::kind_name, A::tag);
    if (!s.at(Tok::BeginArray)) return s.invalid_type(what);
    constexpr size_t n = std::tuple_size_v<decltype(fields_of<A>())>;
    return read_fields_array(s, a, what + " with " + std::to_string(n) + " elements");
  }
}

template <class K, size_t I>
bool read_alt(Src& s, K& out) {
  using A = std::variant_alternative_t<I, VariantOf<K>>;
  A a{};
  if (!read_alt_content<K>(s, a)) return false;
  out.value.template emplace<I>(std::move(a));
  return true;
}

// The variant without its "c": complete for a unit or optional content.
template <class K, size_t I>
bool absent_alt(Src& s, K& out) {
  using A = std::variant_alternative_t<I, VariantOf<K>>;
  if constexpr (shape_of<A>() == Shape::Unit) {
    out.value.template emplace<I>();
    return true;
  } else if constexpr (shape_of<A>() == Shape::Value) {
    if constexpr (is_optional<decltype(A::value)>::value) {
      out.value.template emplace<I>();
      return true;
    }
  }
  return s.fail("missing field `c`");
}

template <class K>
bool read_content(Src& s, size_t idx, K& out) {
  static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(Src&, K&), sizeof...(I)>{&read_alt<K, I>...};
  }(std::make_index_sequence<kVariants<K>>{});
  return table[idx](s, out);
}

template <class K>
bool content_absent(Src& s, size_t idx, K& out) {
  static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(Src&, K&), sizeof...(I)>{&absent_alt<K, I>...};
  }(std::make_index_sequence<kVariants<K>>{});
  return table[idx](s, out);
}

// The value of "t": a name, or {"Name":null} ({"Name":{}} too when held).
bool read_tag_value(Src& s, const std::string_view* names, size_t n, size_t& idx);

template <class K>
bool read_tagged(Src& s, K& out) {
  static constexpr auto names = variant_names<K>();
  constexpr size_t n = names.size();
  const std::string kind = "adjacently tagged enum " + std::string(K::kind_name);
  if (s.at(Tok::BeginObject)) {
    if (!s.enter()) return false;
    size_t idx = 0;
    bool tagged = false;
    bool done = false;
    bool held = false;
    Src content;
    while (!s.at(Tok::EndObject)) {
      const std::string& key = s.peek().s;
      if (key == "t") {
        ++s.t;
        if (tagged) return s.fail("duplicate field `t`");
        if (!read_tag_value(s, names.data(), n, idx)) return false;
        tagged = true;
        if (held) {
          if (!read_content(content, idx, out)) return false;
          done = true;
        }
      } else if (key == "c") {
        ++s.t;
        if (done || held) return s.fail("duplicate field `c`");
        if (tagged) {
          if (!read_content(s, idx, out)) return false;
          done = true;
        } else {
          if (!s.hold(content)) return false;
          held = true;
        }
      } else {
        ++s.t;
        s.skip();
      }
    }
    s.leave();
    if (!tagged) return s.fail("missing field `t`");
    if (!done) return content_absent(s, idx, out);
    return true;
  }
  if (s.at(Tok::BeginArray)) {
    if (!s.enter()) return false;
    if (s.at(Tok::EndArray)) return s.invalid_length(0, kind);
    size_t idx = 0;
    if (s.at(Tok::String)) {
      if (!lookup(s, s.peek().s, names.data(), n, idx)) return false;
      ++s.t;
    } else if (s.held && s.at(Tok::Unsigned)) {
      if (s.peek().u >= n) {
        return s.invalid_value("integer `" + std::to_string(s.peek().u) + "`",
                               "variant index 0 <= i < " + std::to_string(n));
      }
      idx = static_cast<size_t>(s.peek().u);
      ++s.t;
    } else {
      return s.invalid_type("variant identifier");
    }
    if (s.at(Tok::EndArray)) return s.invalid_length(1, kind);
    if (!read_content(s, idx, out)) return false;
    return close_sequence(s, 2);
  }
  return s.invalid_type(kind);
}

}  // namespace ipc::codec
