#pragma once

// The schema's stored description and the reflection registry built from it on
// first use. Only the text-format rendering reads it; encoding never does.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "base/wire/debug.h"
#include "base/wire/wire.h"

namespace base::wire {

// --- The decoded descriptor records (the parts of the published descriptor format we keep).

struct FieldRecord {
  enum Label : int32_t { kOptional = 1, kRequired = 2, kRepeated = 3 };
  std::string name;
  int32_t number = 0;
  int32_t label = 0;
  int32_t type = 0;  // the published field type numbers (5 int32, 9 string, 11 message, 14 enum...)
  std::string type_name;
  std::optional<int32_t> oneof_index;
  std::string json_name;
  std::optional<int32_t> jstype;
  bool operator==(const FieldRecord&) const = default;
};

struct EnumValueRecord {
  std::string name;
  int32_t number = 0;
  bool operator==(const EnumValueRecord&) const = default;
};

struct EnumRecord {
  std::string name;
  std::vector<EnumValueRecord> values;
  bool operator==(const EnumRecord&) const = default;
};

struct MessageRecord {
  std::string name;
  std::vector<FieldRecord> fields;
  std::vector<MessageRecord> nested;
  std::vector<EnumRecord> enums;
  std::vector<std::string> oneofs;
  bool map_entry = false;
  bool operator==(const MessageRecord&) const = default;
};

struct FileRecord {
  std::string name;
  std::string package;
  std::vector<std::string> dependencies;
  std::vector<MessageRecord> messages;
  std::vector<EnumRecord> enums;
  std::string syntax;
};

// Decodes a serialised descriptor set by the schema's own decoding rules and
// returns the record of one file of it, if the set holds that file.
DecodeResult<std::optional<FileRecord>> decode_file_descriptor(std::span<const uint8_t> descriptor_set,
                                                               std::string_view file_name);

// --- Type-erased access to generated records.

struct MessageType;

struct MessageRef {
  const MessageType* type = nullptr;
  const void* ptr = nullptr;
  template <typename M>
  static MessageRef of(const M& m) {
    return {&M::type_identity(), &m};
  }
};

// A field value read through an accessor.
struct ReflectValue {
  enum Kind : uint8_t { kInt32, kInt64, kUInt32, kUInt64, kBool, kFloat, kDouble, kString, kBytes, kEnum, kMessage, kMapEntry };
  Kind kind = kInt32;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text;
  const EnumType* enum_type = nullptr;
  MessageRef message;
  std::vector<ReflectValue> entry;  // key and value of a map entry
};

// Reads one field; pushes nothing for a plain field at its default, an absent
// message or an unset oneof member, one value per element of a repeated field.
using FieldReader = void (*)(const void* message, std::vector<ReflectValue>& out);

struct FieldAccessor {
  std::string_view name;
  FieldReader read;
};

class Registry;

// The per-type table of a generated record; its address is the type's identity.
struct MessageType {
  std::string_view name;       // package-relative
  std::string_view full_name;  // with the package
  std::span<const FieldAccessor> accessors;
  const Registry& (*registry)();
  void* (*new_instance)();
  const void* (*default_instance)();
  void* (*clone)(const void*);
  bool (*eq)(const void*, const void*);
  void (*destroy)(void*);
  const UnknownFields& (*unknown_fields)(const void*);
};

// A heap message of a type known only at run time.
class MessageBox {
 public:
  MessageBox(const MessageType* type, void* ptr) : type_(type), ptr_(ptr) {}
  MessageBox(MessageBox&& other) noexcept : type_(other.type_), ptr_(std::exchange(other.ptr_, nullptr)) {}
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;
  ~MessageBox() {
    if (ptr_) type_->destroy(ptr_);
  }
  MessageRef ref() const { return {type_, ptr_}; }
  template <typename M>
  const M& as() const;

 private:
  const MessageType* type_;
  void* ptr_;
};

[[noreturn]] void fatal(std::string_view what);

// Factory operations; a handle of another type is a broken contract and ends the process.
MessageBox new_instance(const MessageType& type);
MessageBox clone(const MessageType& type, MessageRef source);
bool eq(const MessageType& type, MessageRef a, MessageRef b);

template <typename M>
const M& MessageBox::as() const {
  if (type_ != &M::type_identity()) fatal("wrong message type");
  return *static_cast<const M*>(ptr_);
}

// --- The registry.

struct MessageEntry {
  std::string name;       // package-relative: "VideoFrame", "Outer.Inner"
  std::string full_name;  // "wyq.VideoFrame"
  const MessageRecord* record = nullptr;
  const MessageType* type = nullptr;
};

struct EnumEntry {
  std::string name;
  std::string full_name;
  const EnumRecord* record = nullptr;
  const EnumType* type = nullptr;
};

class MessageDescriptor {
 public:
  explicit MessageDescriptor(const MessageEntry* entry) : entry_(entry) {}
  std::string_view name() const { return entry_->name; }
  std::string_view full_name() const { return entry_->full_name; }
  const MessageRecord& record() const { return *entry_->record; }
  const MessageType& type() const { return *entry_->type; }
  bool operator==(const MessageDescriptor&) const = default;

 private:
  const MessageEntry* entry_;
};

class EnumDescriptor {
 public:
  explicit EnumDescriptor(const EnumEntry* entry) : entry_(entry) {}
  std::string_view name() const { return entry_->name; }
  std::string_view full_name() const { return entry_->full_name; }
  const EnumRecord& record() const { return *entry_->record; }
  bool operator==(const EnumDescriptor&) const = default;

 private:
  const EnumEntry* entry_;
};

class Registry {
 public:
  // Decodes the stored descriptor set and binds every generated type to its record.
  // Any mismatch is a build fault and ends the process.
  Registry(std::span<const uint8_t> stored, std::string_view file_name, std::span<const MessageType* const> messages,
           std::span<const EnumType* const> enums);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const FileRecord& file() const { return file_; }
  const std::vector<MessageEntry>& messages() const { return messages_; }
  const std::vector<EnumEntry>& enums() const { return enums_; }
  const MessageEntry* find_message(std::string_view name) const;
  const EnumEntry* find_enum(std::string_view name) const;

 private:
  FileRecord file_;
  std::vector<MessageEntry> messages_;
  std::vector<EnumEntry> enums_;
  // Ordered maps: <map> is there anyway, and <unordered_map> cost every including unit.
  std::map<std::string, size_t, std::less<>> message_index_;
  std::map<std::string, size_t, std::less<>> enum_index_;
};

// The handle of a generated type, looked up once by name in its registry.
MessageDescriptor find_descriptor(const MessageType& type);
EnumDescriptor find_enum_descriptor(const Registry& registry, std::string_view name);

// The Protocol Buffers text format of a message: one line, or one entry per line.
std::string text_format(MessageRef message, bool multi_line = false);

// --- Accessor helpers for the generated code.

inline ReflectValue reflect_value(ReflectValue::Kind kind) {
  ReflectValue v;
  v.kind = kind;
  return v;
}
inline ReflectValue reflect_signed(ReflectValue::Kind kind, int64_t i) {
  ReflectValue v = reflect_value(kind);
  v.i = i;
  return v;
}
inline ReflectValue reflect_unsigned(ReflectValue::Kind kind, uint64_t u) {
  ReflectValue v = reflect_value(kind);
  v.u = u;
  return v;
}
inline ReflectValue reflect_floating(ReflectValue::Kind kind, double d) {
  ReflectValue v = reflect_value(kind);
  v.d = d;
  return v;
}
inline ReflectValue reflect_text(ReflectValue::Kind kind, std::string_view text) {
  ReflectValue v = reflect_value(kind);
  v.text = text;
  return v;
}
inline ReflectValue reflect(int32_t v) { return reflect_signed(ReflectValue::kInt32, v); }
inline ReflectValue reflect(int64_t v) { return reflect_signed(ReflectValue::kInt64, v); }
inline ReflectValue reflect(uint32_t v) { return reflect_unsigned(ReflectValue::kUInt32, v); }
inline ReflectValue reflect(uint64_t v) { return reflect_unsigned(ReflectValue::kUInt64, v); }
inline ReflectValue reflect(bool v) { return reflect_unsigned(ReflectValue::kBool, v); }
inline ReflectValue reflect(float v) { return reflect_floating(ReflectValue::kFloat, v); }
inline ReflectValue reflect(double v) { return reflect_floating(ReflectValue::kDouble, v); }
inline ReflectValue reflect(const std::string& v) { return reflect_text(ReflectValue::kString, v); }
inline ReflectValue reflect(const Bytes& v) { return reflect_text(ReflectValue::kBytes, v.view()); }
template <SchemaEnum E>
ReflectValue reflect(E v) {
  ReflectValue r = reflect_signed(ReflectValue::kEnum, int32_t(v));
  r.enum_type = &EnumInfo<E>::type();
  return r;
}
template <SchemaMessage M>
ReflectValue reflect(const M& m) {
  ReflectValue r = reflect_value(ReflectValue::kMessage);
  r.message = MessageRef::of(m);
  return r;
}

template <typename T>
bool reflect_is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty();
  } else if constexpr (SchemaEnum<T>) {
    return int32_t(v) == 0;
  } else {
    return v == T(0);  // a floating -0.0 counts as default, NaN does not
  }
}

template <typename T>
void reflect_plain(std::vector<ReflectValue>& out, const T& v) {
  if (!reflect_is_default(v)) out.push_back(reflect(v));
}

// A secret field shows as a fixed text in place of its value.
template <typename T>
void reflect_redacted(std::vector<ReflectValue>& out, const T& v) {
  if (!v.empty()) out.push_back(reflect_text(ReflectValue::kString, kRedacted));
}

template <typename M>
void reflect_plain(std::vector<ReflectValue>& out, const MessageField<M>& v) {
  if (v.has()) out.push_back(reflect(v.get()));
}

template <typename T>
void reflect_repeated(std::vector<ReflectValue>& out, const std::vector<T>& list) {
  for (const auto& e : list) {
    if constexpr (std::is_same_v<T, bool>) {
      out.push_back(reflect(bool(e)));
    } else {
      out.push_back(reflect(static_cast<const T&>(e)));
    }
  }
}

template <typename K, typename V>
void reflect_repeated(std::vector<ReflectValue>& out, const std::map<K, V>& map) {
  for (const auto& [k, v] : map) {
    ReflectValue entry = reflect_value(ReflectValue::kMapEntry);
    entry.entry.push_back(reflect(k));
    entry.entry.push_back(reflect(v));
    out.push_back(std::move(entry));
  }
}

}  // namespace base::wire
