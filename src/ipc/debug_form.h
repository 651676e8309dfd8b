#pragma once

// The debug form of IPC values: one line by default, or laid out over several
// lines. Secrets show as "***"; texts are escaped so a log line stays one line.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "ipc/codec.h"

namespace ipc::dbg {

struct Out {
  std::string s;
  bool pretty = false;
  int level = 0;
};

inline constexpr std::string_view kMask = "***";

void quoted(Out& o, std::string_view text);
void byte_literal(Out& o, const Bytes& bytes);
void config(Out& o, const Config& c);
void config2(Out& o, const Config2& c);
void socks(Out& o, const Socks5Server& s);
void key(Out& o, const Key& k);

// One bracketed group: items separated by ", ", or one per line when pretty.
class Group {
 public:
  Group(Out& o, std::string_view open, char close, bool spaced) : o_(o), close_(close), spaced_(spaced) {
    o_.s += open;
    ++o_.level;
  }
  ~Group() {
    --o_.level;
    if (o_.pretty) {
      if (!first_) {
        o_.s += ",\n";
        o_.s.append(static_cast<size_t>(o_.level) * 4, ' ');
      }
    } else if (spaced_ && !first_) {
      o_.s += ' ';
    }
    o_.s += close_;
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  Out& next() {
    if (o_.pretty) {
      if (!first_) o_.s += ',';
      o_.s += '\n';
      o_.s.append(static_cast<size_t>(o_.level) * 4, ' ');
    } else if (!first_) {
      o_.s += ", ";
    } else if (spaced_) {
      o_.s += ' ';
    }
    first_ = false;
    return o_;
  }
  Out& member(std::string_view name) {
    next();
    o_.s += name;
    o_.s += ": ";
    return o_;
  }

 private:
  Out& o_;
  char close_;
  bool spaced_;
  bool first_ = true;
};

template <class T> void debug(Out& o, const T& v);

template <class Rec>
void fields(Out& o, const Rec& r) {
  Group g(o, " {", '}', true);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          Out& out = g.member(fd.name);
          if (fd.flags & kFieldMasked) out.s += kMask;
          else debug(out, r.*(fd.ptr));
        };
        (one(f), ...);
      },
      fields_of<Rec>());
}

template <class Rec>
void positional(Out& o, const Rec& r) {
  Group g(o, "(", ')', false);
  std::apply([&](const auto&... f) { (debug(g.next(), r.*(f.ptr)), ...); }, fields_of<Rec>());
}

template <class A>
void alt(Out& o, const A& a) {
  o.s += A::tag;
  if constexpr (shape_of<A>() == Shape::Unit) {
    return;
  } else if constexpr (shape_of<A>() == Shape::Record) {
    fields(o, a);
  } else if constexpr (shape_of<A>() == Shape::Tuple) {
    positional(o, a);
  } else {
    Group g(o, "(", ')', false);
    Out& out = g.next();
    if constexpr (std::is_same_v<A, DataKeyboard::Sequence> || std::is_same_v<A, DataPortableService::AuthToken>) {
      // Remote typing may be a password; the token is a secret.
      out.s += kMask;
    } else if constexpr (std::is_same_v<A, Data::Config>) {
      Group pair(out, "(", ')', false);
      debug(pair.next(), std::get<0>(a.value));
      Out& v = pair.next();
      if (std::get<1>(a.value)) {
        Group some(v, "Some(", ')', false);
        some.next().s += kMask;
      } else {
        v.s += "None";
      }
    } else if constexpr (std::is_same_v<A, Data::ConfirmedKey>) {
      if (a.value) {
        Group some(out, "Some(", ')', false);
        Group pair(some.next(), "(", ')', false);
        pair.next().s += kMask;
        pair.next().s += kMask;
      } else {
        out.s += "None";
      }
    } else if constexpr (std::is_same_v<A, Data::RemoveTrustedDevices>) {
      Group list(out, "[", ']', false);
      for (const auto& id : a.value) byte_literal(list.next(), id);
    } else {
      debug(out, a.value);
    }
  }
}

template <class T>
void debug(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    o.s += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    o.s += std::to_string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    json::append_f32(o.s, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    quoted(o, v);
  } else if constexpr (codec::is_optional<T>::value) {
    if (v) {
      Group g(o, "Some(", ')', false);
      debug(g.next(), *v);
    } else {
      o.s += "None";
    }
  } else if constexpr (codec::is_vector<T>::value) {
    Group g(o, "[", ']', false);
    for (const auto& e : v) debug(g.next(), e);
  } else if constexpr (codec::is_tuple<T>::value) {
    Group g(o, "(", ')', false);
    std::apply([&](const auto&... e) { (debug(g.next(), e), ...); }, v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                       std::is_same_v<T, std::map<std::string, bool>>) {
    Group g(o, "{", '}', false);
    for (const auto& [k, val] : v) {
      Out& out = g.next();
      quoted(out, k);
      out.s += ": ";
      debug(out, val);
    }
  } else if constexpr (std::is_same_v<T, FileListResult>) {
    Group g(o, v.value.index() == 0 ? "Ok(" : "Err(", ')', false);
    if (v.value.index() == 0) debug(g.next(), std::get<0>(v.value));
    else quoted(g.next(), std::get<1>(v.value));
  } else if constexpr (std::is_same_v<T, Key>) {
    key(o, v);
  } else if constexpr (std::is_same_v<T, MouseButton>) {
    static constexpr std::string_view kNames[] = {"Left",     "Middle",     "Right",      "Back",       "Forward",
                                                  "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
    o.s += kNames[static_cast<size_t>(v)];
  } else if constexpr (std::is_same_v<T, SwitchSidesUuidMode>) {
    o.s += v == SwitchSidesUuidMode::Check ? "Check" : "Consume";
  } else if constexpr (std::is_same_v<T, whiteboard::Cursor>) {
    o.s += "Cursor";
    fields(o, v);
  } else if constexpr (std::is_same_v<T, Socks5Server>) {
    socks(o, v);
  } else if constexpr (std::is_same_v<T, Config>) {
    config(o, v);
  } else if constexpr (std::is_same_v<T, Config2>) {
    config2(o, v);
  } else if constexpr (codec::TaggedKind<T>) {
    std::visit([&](const auto& a) { alt(o, a); }, v.value);
  } else {
    static_assert(sizeof(T) == 0, "no debug form");
  }
}

}  // namespace ipc::dbg
