#include "base/wire/reflect.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace base::wire {

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: schema description: %.*s\n", int(what.size()), what.data());
  std::abort();
}

namespace {

// --- Decoding the descriptor records by the schema's own rules.

template <typename F>
bool read_fields(Reader& r, F&& on_field) {
  while (!r.at_end()) {
    uint32_t tag;
    if (!r.read_tag(tag) || !on_field(tag)) return false;
  }
  return true;
}

template <typename F>
bool read_nested(Reader& r, F&& on_field) {
  if (r.depth() >= kRecursionLimit) return r.fail(DecodeErrorKind::kOverRecursionLimit);
  uint64_t length;
  if (!r.read_varint64(length)) return false;
  const uint8_t* saved;
  if (!r.push_limit(length, saved)) return false;
  r.enter();
  if (!read_fields(r, on_field)) return false;
  r.leave();
  r.pop_limit(saved);
  return true;
}

bool skip(Reader& r, uint32_t tag) {
  UnknownFields ignored;
  return r.read_unknown(tag, ignored);
}

bool read_int32(Reader& r, int32_t& v) { return r.read_int32(v); }

bool read_field(Reader& r, FieldRecord& f) {
  return read_nested(r, [&](uint32_t tag) {
    switch (tag) {
      case make_tag(1, 2): return r.read_string(f.name);
      case make_tag(3, 0): return read_int32(r, f.number);
      case make_tag(4, 0): return read_int32(r, f.label);
      case make_tag(5, 0): return read_int32(r, f.type);
      case make_tag(6, 2): return r.read_string(f.type_name);
      case make_tag(8, 2):
        return read_nested(r, [&](uint32_t t) {
          if (t != make_tag(6, 0)) return skip(r, t);
          int32_t v;
          if (!read_int32(r, v)) return false;
          f.jstype = v;
          return true;
        });
      case make_tag(9, 0): {
        int32_t v;
        if (!read_int32(r, v)) return false;
        f.oneof_index = v;
        return true;
      }
      case make_tag(10, 2): return r.read_string(f.json_name);
      default: return skip(r, tag);
    }
  });
}

bool read_enum(Reader& r, EnumRecord& e) {
  return read_nested(r, [&](uint32_t tag) {
    switch (tag) {
      case make_tag(1, 2): return r.read_string(e.name);
      case make_tag(2, 2): {
        EnumValueRecord& v = e.values.emplace_back();
        return read_nested(r, [&](uint32_t t) {
          switch (t) {
            case make_tag(1, 2): return r.read_string(v.name);
            case make_tag(2, 0): return read_int32(r, v.number);
            default: return skip(r, t);
          }
        });
      }
      default: return skip(r, tag);
    }
  });
}

bool read_message(Reader& r, MessageRecord& m) {
  return read_nested(r, [&](uint32_t tag) {
    switch (tag) {
      case make_tag(1, 2): return r.read_string(m.name);
      case make_tag(2, 2): return read_field(r, m.fields.emplace_back());
      case make_tag(3, 2): return read_message(r, m.nested.emplace_back());
      case make_tag(4, 2): return read_enum(r, m.enums.emplace_back());
      case make_tag(7, 2):
        return read_nested(r, [&](uint32_t t) {
          if (t != make_tag(7, 0)) return skip(r, t);
          uint64_t v;
          if (!r.read_varint64(v)) return false;
          m.map_entry = v != 0;
          return true;
        });
      case make_tag(8, 2): {
        std::string& name = m.oneofs.emplace_back();
        return read_nested(r, [&](uint32_t t) { return t == make_tag(1, 2) ? r.read_string(name) : skip(r, t); });
      }
      default: return skip(r, tag);
    }
  });
}

bool read_file(Reader& r, FileRecord& f) {
  return read_nested(r, [&](uint32_t tag) {
    switch (tag) {
      case make_tag(1, 2): return r.read_string(f.name);
      case make_tag(2, 2): return r.read_string(f.package);
      case make_tag(3, 2): return r.read_string(f.dependencies.emplace_back());
      case make_tag(4, 2): return read_message(r, f.messages.emplace_back());
      case make_tag(5, 2): return read_enum(r, f.enums.emplace_back());
      case make_tag(12, 2): return r.read_string(f.syntax);
      default: return skip(r, tag);
    }
  });
}

}  // namespace

DecodeResult<std::optional<FileRecord>> decode_file_descriptor(std::span<const uint8_t> descriptor_set,
                                                               std::string_view file_name) {
  Reader r(descriptor_set);
  std::optional<FileRecord> found;
  bool ok = read_fields(r, [&](uint32_t tag) {
    if (tag != make_tag(1, 2)) return skip(r, tag);
    FileRecord file;
    if (!read_file(r, file)) return false;
    if (file.name == file_name) found = std::move(file);
    return true;
  });
  if (!ok) return std::unexpected(r.error());
  return found;
}

// --- The registry.

Registry::Registry(std::span<const uint8_t> stored, std::string_view file_name,
                   std::span<const MessageType* const> messages, std::span<const EnumType* const> enums) {
  auto decoded = decode_file_descriptor(stored, file_name);
  if (!decoded) fatal("the stored descriptor does not decode: " + decoded.error().message());
  if (!*decoded) fatal("the stored descriptor does not hold " + std::string(file_name));
  file_ = std::move(**decoded);

  std::unordered_map<std::string_view, const MessageType*> generated;
  for (const MessageType* t : messages) generated.emplace(t->name, t);
  std::unordered_map<std::string_view, const EnumType*> generated_enums;
  for (const EnumType* t : enums) generated_enums.emplace(t->name, t);
  std::string prefix = file_.package.empty() ? "" : file_.package + ".";

  // Messages in stored order, each before its nested ones.
  auto add_messages = [&](auto& self, const std::vector<MessageRecord>& records, const std::string& outer) -> void {
    for (const MessageRecord& m : records) {
      std::string name = outer.empty() ? m.name : outer + "." + m.name;
      if (!m.map_entry) {
        auto it = generated.find(name);
        if (it == generated.end()) fatal("no generated type for " + name);
        const MessageType* t = it->second;
        if (t->accessors.size() != m.fields.size()) fatal("field count differs for " + name);
        for (size_t i = 0; i < m.fields.size(); ++i) {
          if (t->accessors[i].name != m.fields[i].name) fatal("field order differs for " + name);
        }
        message_index_.emplace(name, messages_.size());
        messages_.push_back({name, prefix + name, &m, t});
      }
      self(self, m.nested, name);
    }
  };
  add_messages(add_messages, file_.messages, "");
  if (messages_.size() != messages.size()) fatal("generated types missing from the stored descriptor");

  auto add_enum = [&](const EnumRecord& e, const std::string& name) {
    auto it = generated_enums.find(name);
    if (it == generated_enums.end()) fatal("no generated enumeration for " + name);
    if (it->second->values.size() != e.values.size()) fatal("value count differs for " + name);
    enum_index_.emplace(name, enums_.size());
    enums_.push_back({name, prefix + name, &e, it->second});
  };
  for (const EnumRecord& e : file_.enums) add_enum(e, e.name);
  auto add_nested_enums = [&](auto& self, const std::vector<MessageRecord>& records, const std::string& outer) -> void {
    for (const MessageRecord& m : records) {
      std::string name = outer.empty() ? m.name : outer + "." + m.name;
      for (const EnumRecord& e : m.enums) add_enum(e, name + "." + e.name);
      self(self, m.nested, name);
    }
  };
  add_nested_enums(add_nested_enums, file_.messages, "");
  if (enums_.size() != enums.size()) fatal("generated enumerations missing from the stored descriptor");
}

const MessageEntry* Registry::find_message(std::string_view name) const {
  auto it = message_index_.find(name);
  return it == message_index_.end() ? nullptr : &messages_[it->second];
}

const EnumEntry* Registry::find_enum(std::string_view name) const {
  auto it = enum_index_.find(name);
  return it == enum_index_.end() ? nullptr : &enums_[it->second];
}

MessageDescriptor find_descriptor(const MessageType& type) {
  const MessageEntry* entry = type.registry().find_message(type.name);
  if (!entry || entry->type != &type) fatal("no registry entry for " + std::string(type.name));
  return MessageDescriptor(entry);
}

EnumDescriptor find_enum_descriptor(const Registry& registry, std::string_view name) {
  const EnumEntry* entry = registry.find_enum(name);
  if (!entry) fatal("no registry entry for " + std::string(name));
  return EnumDescriptor(entry);
}

MessageBox new_instance(const MessageType& type) { return MessageBox(&type, type.new_instance()); }

MessageBox clone(const MessageType& type, MessageRef source) {
  if (source.type != &type) fatal("wrong message type");
  return MessageBox(&type, type.clone(source.ptr));
}

bool eq(const MessageType& type, MessageRef a, MessageRef b) {
  if (a.type != &type || b.type != &type) fatal("wrong message type");
  return type.eq(a.ptr, b.ptr);
}

// --- Text format.

namespace {

void escape(std::string& out, std::string_view text, bool keep_utf8) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if ((c >= 0x20 && c < 0x7F) || (keep_utf8 && c >= 0x80)) {
          out += char(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        }
    }
  }
  out += '"';
}

template <typename F>
std::string text_floating(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

class TextPrinter {
 public:
  TextPrinter(std::string& out, bool multi_line) : out_(out), multi_line_(multi_line) {}

  void message(MessageRef m, int level) {
    const MessageDescriptor d = find_descriptor(*m.type);
    const auto& fields = d.record().fields;
    std::vector<ReflectValue> values;
    for (size_t i = 0; i < fields.size(); ++i) {
      values.clear();
      d.type().accessors[i].read(m.ptr, values);
      for (const ReflectValue& v : values) entry(fields[i].name, v, level);
    }
    if (const UnknownFieldMap* unknown = m.type->unknown_fields(m.ptr).get()) {
      for (const auto& [number, list] : *unknown) {
        std::string name = std::to_string(number);
        for (uint32_t v : list.fixed32) scalar(name, std::to_string(v), level);
        for (uint64_t v : list.fixed64) scalar(name, std::to_string(v), level);
        for (uint64_t v : list.varint) scalar(name, std::to_string(v), level);
        for (const Bytes& b : list.length_delimited) {
          std::string text;
          escape(text, b.view(), false);
          scalar(name, text, level);
        }
      }
    }
  }

 private:
  void begin_entry(int level) {
    if (multi_line_) {
      out_.append(size_t(level) * 2, ' ');
    } else if (!at_open_) {
      out_ += ' ';
    }
    at_open_ = false;
  }

  void scalar(std::string_view name, std::string_view value, int level) {
    begin_entry(level);
    out_.append(name).append(": ").append(value);
    if (multi_line_) out_ += '\n';
  }

  template <typename F>
  void nested(std::string_view name, int level, F&& body) {
    begin_entry(level);
    out_.append(name).append(" {");
    if (multi_line_) out_ += '\n';
    at_open_ = true;
    body();
    if (multi_line_) out_.append(size_t(level) * 2, ' ');
    out_ += '}';
    if (multi_line_) out_ += '\n';
    at_open_ = false;
  }

  void entry(std::string_view name, const ReflectValue& v, int level) {
    switch (v.kind) {
      case ReflectValue::kMessage:
        nested(name, level, [&] { message(v.message, level + 1); });
        return;
      case ReflectValue::kMapEntry:
        nested(name, level, [&] {
          entry("key", v.entry[0], level + 1);
          entry("value", v.entry[1], level + 1);
        });
        return;
      default:
        scalar(name, value_text(v), level);
    }
  }

  static std::string value_text(const ReflectValue& v) {
    std::string s;
    switch (v.kind) {
      case ReflectValue::kInt32:
      case ReflectValue::kInt64: return std::to_string(v.i);
      case ReflectValue::kUInt32:
      case ReflectValue::kUInt64: return std::to_string(v.u);
      case ReflectValue::kBool: return v.u ? "true" : "false";
      case ReflectValue::kFloat: return text_floating(float(v.d));
      case ReflectValue::kDouble: return text_floating(v.d);
      case ReflectValue::kString: escape(s, v.text, true); return s;
      case ReflectValue::kBytes: escape(s, v.text, false); return s;
      case ReflectValue::kEnum:
        if (const EnumValueEntry* e = v.enum_type->find(int32_t(v.i))) return std::string(e->name);
        return std::to_string(v.i);
      default: return s;
    }
  }

  std::string& out_;
  bool multi_line_;
  bool at_open_ = true;
};

}  // namespace

std::string text_format(MessageRef message, bool multi_line) {
  std::string out;
  TextPrinter(out, multi_line).message(message, 0);
  return out;
}

}  // namespace base::wire
