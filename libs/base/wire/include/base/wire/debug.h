#pragma once

// The diagnostic text form of schema values (log records only, never the wire):
// records, tuples, lists and maps in a compact or a pretty layout.

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/wire/wire.h"

namespace base::wire {

// Where the text goes; an append may fail, and printing then stops.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual bool append(std::string_view text) = 0;
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool append(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

struct DebugFlags {
  bool pretty = false;
  bool hex_lower = false;
  bool hex_upper = false;
};

inline constexpr std::string_view kAbsent = "None";
inline constexpr std::string_view kPresent = "Some";

class DiagnosticWriter {
 public:
  DiagnosticWriter(TextSink& sink, DebugFlags flags) : sink_(sink), flags_(flags) {}

  const DebugFlags& flags() const { return flags_; }
  bool pretty() const { return flags_.pretty; }
  bool hex() const { return flags_.hex_lower || flags_.hex_upper; }

  // Appends text, indenting every line written inside an indented unit.
  bool write(std::string_view text);

  // Runs `body` as one indented unit (pretty layout).
  template <typename F>
  bool indented(F&& body) {
    ++indent_;
    on_newline_ = true;
    bool ok = body();
    --indent_;
    return ok;
  }

  class Record {
   public:
    Record(DiagnosticWriter& w, std::string_view name) : w_(w) { ok_ = w_.write(name); }
    template <typename F>
    Record& field(std::string_view name, F&& value) {
      if (!ok_) return *this;
      if (w_.pretty()) {
        if (first_) ok_ = w_.write(" {\n");
        ok_ = ok_ && w_.indented([&] {
          return w_.write(name) && w_.write(": ") && value(w_) && w_.write(",\n");
        });
      } else {
        ok_ = w_.write(first_ ? " { " : ", ") && w_.write(name) && w_.write(": ") && value(w_);
      }
      first_ = false;
      return *this;
    }
    bool finish() {
      if (!ok_ || first_) return ok_;
      return w_.write(w_.pretty() ? "}" : " }");
    }

   private:
    DiagnosticWriter& w_;
    bool ok_ = true;
    bool first_ = true;
  };

  Record record(std::string_view name) { return Record(*this, name); }

  template <typename F>
  bool tuple(std::string_view name, F&& value) {
    if (!write(name) || !write("(")) return false;
    if (pretty()) {
      return write("\n") && indented([&] { return value(*this) && write(",\n"); }) && write(")");
    }
    return value(*this) && write(")");
  }

  // `each(writer, element)` prints one element.
  template <typename Range, typename F>
  bool list(const Range& elements, F&& each) {
    if (!write("[")) return false;
    bool first = true;
    for (const auto& e : elements) {
      if (pretty()) {
        if (first && !write("\n")) return false;
        if (!indented([&] { return each(*this, e) && write(",\n"); })) return false;
      } else if (!(first || write(", ")) || !each(*this, e)) {
        return false;
      }
      first = false;
    }
    return write("]");
  }

  template <typename Map, typename K, typename V>
  bool map(const Map& entries, K&& key, V&& value) {
    if (!write("{")) return false;
    bool first = true;
    for (const auto& [k, v] : entries) {
      if (pretty()) {
        if (first && !write("\n")) return false;
        if (!indented([&] { return key(*this, k) && write(": ") && value(*this, v) && write(",\n"); })) return false;
      } else if (!(first || write(", ")) || !key(*this, k) || !write(": ") || !value(*this, v)) {
        return false;
      }
      first = false;
    }
    return write("}");
  }

 private:
  TextSink& sink_;
  DebugFlags flags_;
  int indent_ = 0;
  bool on_newline_ = false;
};

// --- Leaf texts.

bool debug_signed(DiagnosticWriter& w, int64_t value, int bits);
bool debug_unsigned(DiagnosticWriter& w, uint64_t value, int bits);
bool debug_double(DiagnosticWriter& w, double value);
bool debug_float(DiagnosticWriter& w, float value);
bool debug_string(DiagnosticWriter& w, std::string_view text);
bool debug_bytes(DiagnosticWriter& w, std::span<const uint8_t> bytes);
bool debug_unknown_fields(DiagnosticWriter& w, const UnknownFields& fields);
std::string format_double(double value);
std::string format_float(float value);

// Declared values of an enumeration; the generated code specialises `EnumInfo`.
struct EnumValueEntry {
  int32_t number;
  std::string_view name;
};
struct EnumType {
  std::string_view name;       // package-relative, dotted for nested types
  std::string_view full_name;  // with the package
  std::span<const EnumValueEntry> values;

  const EnumValueEntry* find(int32_t number) const {
    for (const auto& v : values) {
      if (v.number == number) return &v;
    }
    return nullptr;
  }
};

template <typename E>
struct EnumInfo;

template <typename E>
concept SchemaEnum = requires {
  { EnumInfo<E>::type() } -> std::same_as<const EnumType&>;
};

// The member for a number, or none when the number names no value.
template <SchemaEnum E>
std::optional<E> enum_from_i32(int32_t number) {
  if (EnumInfo<E>::type().find(number)) return static_cast<E>(number);
  return std::nullopt;
}

// The value's name, or empty when the number names no value.
template <SchemaEnum E>
std::string_view enum_name(E value) {
  const EnumValueEntry* v = EnumInfo<E>::type().find(int32_t(value));
  return v ? v->name : std::string_view();
}

template <typename T>
concept SchemaMessage = requires(const T& t, DiagnosticWriter& w) {
  { t.fmt_debug(w) } -> std::same_as<bool>;
};

inline bool debug_value(DiagnosticWriter& w, bool v) { return w.write(v ? "true" : "false"); }
inline bool debug_value(DiagnosticWriter& w, int32_t v) { return debug_signed(w, v, 32); }
inline bool debug_value(DiagnosticWriter& w, uint32_t v) { return debug_unsigned(w, v, 32); }
inline bool debug_value(DiagnosticWriter& w, int64_t v) { return debug_signed(w, v, 64); }
inline bool debug_value(DiagnosticWriter& w, uint64_t v) { return debug_unsigned(w, v, 64); }
inline bool debug_value(DiagnosticWriter& w, double v) { return debug_double(w, v); }
inline bool debug_value(DiagnosticWriter& w, float v) { return debug_float(w, v); }
inline bool debug_value(DiagnosticWriter& w, const std::string& v) { return debug_string(w, v); }
inline bool debug_value(DiagnosticWriter& w, const Bytes& v) { return debug_bytes(w, v.span()); }

template <SchemaEnum E>
bool debug_value(DiagnosticWriter& w, E v) {
  std::string_view name = enum_name(v);
  return name.empty() ? debug_signed(w, int32_t(v), 32) : w.write(name);
}

template <SchemaMessage M>
bool debug_value(DiagnosticWriter& w, const M& m) {
  return m.fmt_debug(w);
}

template <typename M>
bool debug_value(DiagnosticWriter& w, const MessageField<M>& f) {
  if (!f.has()) return w.write(kAbsent);
  return w.tuple(kPresent, [&](DiagnosticWriter& inner) { return f.get().fmt_debug(inner); });
}

template <typename T>
bool debug_value(DiagnosticWriter& w, const std::vector<T>& list) {
  return w.list(list, [](DiagnosticWriter& inner, const auto& e) {
    if constexpr (std::is_same_v<T, bool>) {
      return debug_value(inner, bool(e));
    } else {
      return debug_value(inner, static_cast<const T&>(e));
    }
  });
}

template <typename K, typename V>
bool debug_value(DiagnosticWriter& w, const std::map<K, V>& map) {
  return w.map(
      map, [](DiagnosticWriter& inner, const K& k) { return debug_value(inner, k); },
      [](DiagnosticWriter& inner, const V& v) { return debug_value(inner, v); });
}

// The set member of a oneof: its CamelCase name around the value; a message
// member prints its record directly.
template <typename T>
bool debug_member(DiagnosticWriter& w, std::string_view name, const T& value) {
  return w.tuple(kPresent, [&](DiagnosticWriter& outer) {
    return outer.tuple(name, [&](DiagnosticWriter& inner) {
      if constexpr (requires { value.get().fmt_debug(inner); }) {
        return value.get().fmt_debug(inner);
      } else {
        return debug_value(inner, value);
      }
    });
  });
}

// A secret text or byte field: its value never shows, only whether it is empty.
inline constexpr std::string_view kRedacted = "<redacted>";
template <typename T>
bool debug_redacted(DiagnosticWriter& w, const T& value) {
  return value.empty() ? debug_value(w, value) : w.write(kRedacted);
}

// The trailer every message record ends with.
bool debug_trailer(DiagnosticWriter& w, const UnknownFields& fields, const CachedSize& size);

// Convenience: the whole text of one value.
template <typename T>
std::string debug_text(const T& value, DebugFlags flags = {}) {
  std::string out;
  StringSink sink(out);
  DiagnosticWriter w(sink, flags);
  debug_value(w, value);
  return out;
}

}  // namespace base::wire
