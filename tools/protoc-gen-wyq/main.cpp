// protoc plugin: generates the plain C++ records of a proto3 schema over the
// project's wire runtime (libs/base, namespace base::wire).
//
// For "dir/name.proto" it writes "name.wyq.h" and "name.wyq.cc"; the records
// live in namespace `name` (or the one given with --wyq_opt=namespace=...).

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

const std::set<std::string>& reserved_words() {
  static const std::set<std::string> words = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // members every record has
      "clone", "eq", "compute_size", "write_to", "write_to_bytes", "merge_from", "merge_from_bytes",
      "parse_from_bytes", "default_instance", "type_identity", "descriptor", "fmt_debug", "fmt_text",
      "unknown_fields", "mut_unknown_fields", "cached_size", "is_initialized", "NULL", "EOF", "errno"};
  return words;
}

std::string ident(const std::string& name) { return reserved_words().count(name) ? name + "_" : name; }

std::string file_stem(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  return base.substr(0, base.rfind(".proto"));
}

std::string sanitize(std::string s) {
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// Package-relative dotted name: "Outer.Inner".
std::string relative_name(const std::string& full_name, const gp::FileDescriptor* file) {
  return file->package().empty() ? full_name : full_name.substr(file->package().size() + 1);
}

std::string camel_member(const std::string& name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? char(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

class Generator final : public gp::compiler::CodeGenerator {
 public:
  bool Generate(const gp::FileDescriptor* file, const std::string& parameter, gp::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return 0; }
};

struct FileGen {
  const gp::FileDescriptor* file;
  std::string ns;
  std::string stem;
  std::string* error;
  std::set<std::string> redacted;                  // "Message.field" names whose values never show in texts
  std::vector<const gp::Descriptor*> messages;     // pre-order, map entries left out
  std::vector<const gp::EnumDescriptor*> enums;    // top level first, then nested in message order
  int shards = 1;                                  // source files the records are spread over
  std::ostringstream h, cc;
  std::vector<std::ostringstream> extra;           // sources 1..shards-1

  std::string ns_of(const gp::FileDescriptor* f) const {
    return f == file ? ns : sanitize(file_stem(f->name()));
  }
  std::string local_name(const std::string& full_name, const gp::FileDescriptor* f) const {
    std::string rel = relative_name(full_name, f);
    for (char& c : rel) {
      if (c == '.') c = '_';
    }
    return rel;
  }
  std::string class_name(const gp::Descriptor* d) const { return local_name(d->full_name(), d->file()); }
  std::string enum_name(const gp::EnumDescriptor* e) const { return local_name(e->full_name(), e->file()); }
  std::string qualified(const gp::Descriptor* d) const { return "::" + ns_of(d->file()) + "::" + class_name(d); }
  std::string qualified(const gp::EnumDescriptor* e) const { return "::" + ns_of(e->file()) + "::" + enum_name(e); }

  static uint32_t wire_type(const FD* f) {
    switch (f->type()) {
      case FD::TYPE_FIXED64:
      case FD::TYPE_SFIXED64:
      case FD::TYPE_DOUBLE: return 1;
      case FD::TYPE_STRING:
      case FD::TYPE_BYTES:
      case FD::TYPE_MESSAGE: return 2;
      case FD::TYPE_FIXED32:
      case FD::TYPE_SFIXED32:
      case FD::TYPE_FLOAT: return 5;
      default: return 0;
    }
  }
  static uint32_t tag(const FD* f, uint32_t wt) { return (uint32_t(f->number()) << 3) | wt; }
  static size_t tag_size(const FD* f) {
    uint32_t t = tag(f, 0);
    size_t n = 1;
    while (t >= 0x80) {
      t >>= 7;
      ++n;
    }
    return n;
  }

  std::string element_type(const FD* f) const {
    switch (f->type()) {
      case FD::TYPE_INT32:
      case FD::TYPE_SINT32:
      case FD::TYPE_SFIXED32: return "int32_t";
      case FD::TYPE_INT64:
      case FD::TYPE_SINT64:
      case FD::TYPE_SFIXED64: return "int64_t";
      case FD::TYPE_UINT32:
      case FD::TYPE_FIXED32: return "uint32_t";
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED64: return "uint64_t";
      case FD::TYPE_BOOL: return "bool";
      case FD::TYPE_FLOAT: return "float";
      case FD::TYPE_DOUBLE: return "double";
      case FD::TYPE_STRING: return "std::string";
      case FD::TYPE_BYTES: return "base::wire::Bytes";
      case FD::TYPE_ENUM: return qualified(f->enum_type());
      case FD::TYPE_MESSAGE: return qualified(f->message_type());
      default: return "void";
    }
  }

  std::string codec(const FD* f) const {
    std::string c = "base::wire::codec::";
    switch (f->type()) {
      case FD::TYPE_INT32: return c + "Int32";
      case FD::TYPE_INT64: return c + "Int64";
      case FD::TYPE_UINT32: return c + "UInt32";
      case FD::TYPE_UINT64: return c + "UInt64";
      case FD::TYPE_SINT32: return c + "SInt32";
      case FD::TYPE_SINT64: return c + "SInt64";
      case FD::TYPE_FIXED32: return c + "Fixed32";
      case FD::TYPE_FIXED64: return c + "Fixed64";
      case FD::TYPE_SFIXED32: return c + "SFixed32";
      case FD::TYPE_SFIXED64: return c + "SFixed64";
      case FD::TYPE_BOOL: return c + "Bool";
      case FD::TYPE_FLOAT: return c + "Float";
      case FD::TYPE_DOUBLE: return c + "Double";
      case FD::TYPE_STRING: return c + "String";
      case FD::TYPE_BYTES: return c + "ByteString";
      case FD::TYPE_ENUM: return c + "Enum<" + qualified(f->enum_type()) + ">";
      case FD::TYPE_MESSAGE: return c + "Message<" + qualified(f->message_type()) + ">";
      default: return c + "void";
    }
  }

  static bool packable(const FD* f) {
    return f->is_repeated() && f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_BYTES &&
           f->type() != FD::TYPE_MESSAGE;
  }

  std::string field_type(const FD* f) const {
    if (f->is_map()) {
      const gp::Descriptor* entry = f->message_type();
      return "std::map<" + element_type(entry->field(0)) + ", " + element_type(entry->field(1)) + ">";
    }
    if (f->is_repeated()) return "std::vector<" + element_type(f) + ">";
    if (f->type() == FD::TYPE_MESSAGE) return "base::wire::MessageField<" + element_type(f) + ">";
    return element_type(f);
  }

  std::string initializer(const FD* f) const {
    if (f->is_repeated() || f->type() == FD::TYPE_MESSAGE || f->type() == FD::TYPE_STRING ||
        f->type() == FD::TYPE_BYTES) {
      return "";
    }
    if (f->type() == FD::TYPE_ENUM) return " = " + element_type(f) + "(0)";
    if (f->type() == FD::TYPE_BOOL) return " = false";
    return " = 0";
  }

  // The real (not synthetic) oneof of a field, or null.
  static const gp::OneofDescriptor* oneof(const FD* f) { return f->real_containing_oneof(); }

  static std::string oneof_case_type(const gp::OneofDescriptor* o) { return camel_member(o->name()) + "Case"; }
  // The private tagged union of a oneof: its type, the record's member, and one member's case and slot.
  static std::string oneof_struct(const gp::OneofDescriptor* o) { return camel_member(o->name()) + "Oneof_"; }
  static std::string oneof_storage(const gp::OneofDescriptor* o) { return o->name() + "_"; }
  static std::string member_case(const FD* f) {
    return oneof_case_type(f->real_containing_oneof()) + "::k" + camel_member(f->name());
  }
  static std::string member_slot(const FD* f) { return "v_" + f->name(); }
  static std::string member_ref(const FD* f) { return oneof_storage(f->real_containing_oneof()) + "." + member_slot(f); }
  static bool by_ref(const FD* f) {
    return f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_BYTES || f->type() == FD::TYPE_MESSAGE;
  }

  bool check(const gp::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (f->type() == FD::TYPE_GROUP) return fail("groups are not supported: " + f->full_name());
      if (f->has_optional_keyword()) return fail("proto3 optional is not supported: " + f->full_name());
    }
    if (d->extension_count() || d->extension_range_count()) return fail("extensions are not supported");
    return true;
  }
  bool fail(const std::string& what) {
    *error = what;
    return false;
  }

  void collect(const gp::Descriptor* d) {
    if (d->options().map_entry()) return;
    messages.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  }
  void collect_enums(const gp::Descriptor* d) {
    if (d->options().map_entry()) return;
    for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) collect_enums(d->nested_type(i));
  }

  bool is_redacted(const FD* f) const {
    return redacted.count(relative_name(f->containing_type()->full_name(), file) + "." + f->name()) > 0;
  }

  bool run();
  void header_enum(const gp::EnumDescriptor* e);
  void header_class(const gp::Descriptor* d);
  void source_oneof(std::ostringstream& cc, const gp::Descriptor* d, const gp::OneofDescriptor* od);
  void source_class(std::ostringstream& cc, const gp::Descriptor* d);
  // The parts of a record's source, in the order they are written.
  void source_reflection(std::ostringstream& cc, const gp::Descriptor* d);
  void source_special_members(std::ostringstream& cc, const gp::Descriptor* d);
  void source_size(std::ostringstream& cc, const gp::Descriptor* d);
  void source_write(std::ostringstream& cc, const gp::Descriptor* d);
  void source_read(std::ostringstream& cc, const gp::Descriptor* d);
  void source_read_case(std::ostringstream& cc, const FD* f);
  void source_eq(std::ostringstream& cc, const gp::Descriptor* d);
  void source_debug(std::ostringstream& cc, const gp::Descriptor* d);
  std::vector<size_t> shard_starts() const;
  void source_enum(const gp::EnumDescriptor* e);
};

void FileGen::header_enum(const gp::EnumDescriptor* e) {
  h << "enum class " << enum_name(e) << " : int32_t {\n";
  for (int i = 0; i < e->value_count(); ++i) {
    h << "  " << ident(e->value(i)->name()) << " = " << e->value(i)->number() << ",\n";
  }
  h << "};\n\n";
}

void FileGen::header_class(const gp::Descriptor* d) {
  std::string cls = class_name(d);
  h << "class " << cls << " final {\n public:\n";
  for (int i = 0; i < d->nested_type_count(); ++i) {
    const gp::Descriptor* n = d->nested_type(i);
    if (!n->options().map_entry()) h << "  using " << n->name() << " = " << class_name(n) << ";\n";
  }
  for (int i = 0; i < d->enum_type_count(); ++i) {
    h << "  using " << d->enum_type(i)->name() << " = " << enum_name(d->enum_type(i)) << ";\n";
  }
  h << "\n  " << cls << "();\n  ~" << cls << "();\n  " << cls << "(const " << cls << "&);\n  " << cls << "(" << cls
    << "&&) noexcept;\n  " << cls << "& operator=(const " << cls << "&);\n  " << cls << "& operator=(" << cls
    << "&&) noexcept;\n\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (oneof(f)) continue;
    h << "  " << field_type(f) << " " << ident(f->name()) << initializer(f) << ";\n";
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const gp::OneofDescriptor* od = d->oneof_decl(o);
    h << "\n  // oneof " << od->name() << "\n";
    h << "  enum class " << oneof_case_type(od) << " : uint32_t {\n    kNone = 0,\n";
    for (int i = 0; i < od->field_count(); ++i) {
      h << "    k" << camel_member(od->field(i)->name()) << " = " << od->field(i)->number() << ",\n";
    }
    h << "  };\n";
    // Case compares and scalar reads stay inline; whatever constructs, destroys or
    // instantiates a template is in the source.
    const std::string st = oneof_storage(od);
    h << "  " << oneof_case_type(od) << " " << od->name() << "_case() const { return " << st << ".which; }\n";
    h << "  void clear_" << od->name() << "();\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FD* f = od->field(i);
      std::string t = element_type(f);
      std::string is_set = st + ".which == " + member_case(f);
      h << "  bool has_" << f->name() << "() const { return " << is_set << "; }\n";
      if (by_ref(f)) {
        h << "  const " << t << "& " << ident(f->name()) << "() const;\n";
      } else {
        h << "  " << t << " " << ident(f->name()) << "() const { return " << is_set << " ? " << member_ref(f) << " : "
          << t << "(0); }\n";
      }
      h << "  void set_" << f->name() << "(" << t << " value);\n";
      h << "  " << t << "& mut_" << f->name() << "();\n";
    }
  }
  h << "\n  static const " << cls << "& default_instance();\n";
  h << "  static const base::wire::MessageType& type_identity();\n";
  h << "  static base::wire::MessageDescriptor descriptor();\n";
  h << "  bool is_initialized() const { return true; }\n";
  h << "  size_t compute_size() const;\n";
  h << "  uint8_t* write_to(uint8_t* out) const;\n";
  h << "  std::vector<uint8_t> write_to_bytes() const;\n";
  h << "  bool merge_from(base::wire::Reader& reader);\n";
  h << "  base::wire::DecodeResult<void> merge_from_bytes(std::span<const uint8_t> input);\n";
  h << "  static base::wire::DecodeResult<" << cls << "> parse_from_bytes(std::span<const uint8_t> input);\n";
  h << "  " << cls << " clone() const { return *this; }\n";
  h << "  bool eq(const " << cls << "& other) const;\n";
  h << "  bool operator==(const " << cls << "& other) const { return eq(other); }\n";
  h << "  bool fmt_debug(base::wire::DiagnosticWriter& w) const;\n";
  h << "  std::string fmt_text(bool multi_line = false) const;\n";
  h << "  const base::wire::UnknownFields& unknown_fields() const { return unknown_fields_; }\n";
  h << "  base::wire::UnknownFieldMap& mut_unknown_fields() { return unknown_fields_.mut(); }\n";
  h << "  uint32_t cached_size() const { return cached_size_.get(); }\n";
  h << "\n private:\n";
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const gp::OneofDescriptor* od = d->oneof_decl(o);
    // A tagged union: `which` names the live member, none when kNone.
    const std::string su = oneof_struct(od);
    h << "  struct " << su << " {\n";
    h << "    " << su << "() {}\n";
    h << "    " << su << "(const " << su << "& o);\n";
    h << "    " << su << "(" << su << "&& o) noexcept;\n";
    h << "    " << su << "& operator=(const " << su << "& o);\n";
    h << "    " << su << "& operator=(" << su << "&& o) noexcept;\n";
    h << "    ~" << su << "();\n";
    h << "    bool operator==(const " << su << "& o) const;\n";
    h << "    void clear();\n";
    h << "    void reset(" << oneof_case_type(od) << " to);  // ends the live member, then holds `to` at its default\n";
    h << "    " << oneof_case_type(od) << " which = " << oneof_case_type(od) << "::kNone;\n";
    h << "    union {\n";
    for (int i = 0; i < od->field_count(); ++i) {
      h << "      " << field_type(od->field(i)) << " " << member_slot(od->field(i)) << ";\n";
    }
    h << "    };\n  };\n";
    h << "  " << su << " " << oneof_storage(od) << ";\n";
  }
  h << "  base::wire::UnknownFields unknown_fields_;\n";
  h << "  base::wire::CachedSize cached_size_;\n";
  h << "};\n\n";
}

void FileGen::source_enum(const gp::EnumDescriptor* e) {
  std::string n = enum_name(e);
  cc << "constexpr base::wire::EnumValueEntry kValues_" << n << "[] = {";
  for (int i = 0; i < e->value_count(); ++i) {
    cc << "{" << e->value(i)->number() << ", \"" << e->value(i)->name() << "\"}, ";
  }
  cc << "};\n";
  cc << "constexpr base::wire::EnumType kEnum_" << n << "{\"" << relative_name(e->full_name(), file) << "\", \""
     << e->full_name() << "\", kValues_" << n << "};\n";
}

// The tagged union of one oneof and the record's accessors of its members.
void FileGen::source_oneof(std::ostringstream& cc, const gp::Descriptor* d, const gp::OneofDescriptor* od) {
  const std::string cls = class_name(d);
  const std::string su = oneof_struct(od);
  const std::string q = cls + "::" + su;
  const std::string ct = oneof_case_type(od);
  const std::string st = oneof_storage(od);
  // A switch over the case `on` with `each(slot)` per member; scalars own nothing
  // and are left out where `owning_only`.
  auto cases = [&](const std::string& on, bool owning_only, auto each) {
    cc << "  switch (" << on << ") {\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FD* f = od->field(i);
      if (owning_only && !by_ref(f)) continue;
      cc << "    case " << member_case(f) << ": " << each(member_slot(f)) << " break;\n";
    }
    cc << "    default: break;\n  }\n";
  };
  auto copy_in = [](const std::string& v) { return "std::construct_at(&" + v + ", o." + v + ");"; };
  auto move_in = [](const std::string& v) { return "std::construct_at(&" + v + ", std::move(o." + v + "));"; };

  cc << q << "::" << su << "(const " << su << "& o) : which(o.which) {\n";
  cases("which", false, copy_in);
  cc << "}\n";
  cc << q << "::" << su << "(" << su << "&& o) noexcept : which(o.which) {\n";
  cases("which", false, move_in);
  cc << "}\n";
  // A different member is copied aside first: `o` may live inside the member this ends.
  cc << q << "& " << q << "::operator=(const " << su << "& o) {\n  if (this == &o) return *this;\n"
     << "  if (which != o.which) return *this = " << su << "(o);\n";
  cases("which", false, [](const std::string& v) { return v + " = o." + v + ";"; });
  cc << "  return *this;\n}\n";
  cc << q << "& " << q << "::operator=(" << su << "&& o) noexcept {\n  if (this == &o) return *this;\n"
     << "  if (which == o.which) {\n";
  cases("which", false, [](const std::string& v) { return v + " = std::move(o." + v + ");"; });
  cc << "    return *this;\n  }\n  clear();\n";
  cases("o.which", false, move_in);
  cc << "  which = o.which;\n  return *this;\n}\n";
  cc << q << "::~" << su << "() { clear(); }\n";
  cc << "bool " << q << "::operator==(const " << su << "& o) const {\n  if (which != o.which) return false;\n"
     << "  switch (which) {\n";
  for (int i = 0; i < od->field_count(); ++i) {
    const std::string v = member_slot(od->field(i));
    cc << "    case " << member_case(od->field(i)) << ": return " << v << " == o." << v << ";\n";
  }
  cc << "    default: return true;\n  }\n}\n";
  cc << "void " << q << "::clear() {\n";
  cases("which", true, [](const std::string& v) { return "std::destroy_at(&" + v + ");"; });
  cc << "  which = " << ct << "::kNone;\n}\n";
  cc << "void " << q << "::reset(" << ct << " to) {\n  clear();\n";
  cases("to", false, [](const std::string& v) { return "std::construct_at(&" + v + ");"; });
  cc << "  which = to;\n}\n\n";

  cc << "void " << cls << "::clear_" << od->name() << "() { " << st << ".clear(); }\n";
  for (int i = 0; i < od->field_count(); ++i) {
    const FD* f = od->field(i);
    const std::string t = element_type(f);
    const std::string n = f->name();
    const std::string m = member_ref(f);
    const std::string is_set = st + ".which == " + member_case(f);
    if (f->type() == FD::TYPE_MESSAGE) {
      cc << "const " << t << "& " << cls << "::" << ident(n) << "() const {\n  return " << is_set << " ? " << m
         << ".get() : " << t << "::default_instance();\n}\n";
      cc << "void " << cls << "::set_" << n << "(" << t << " value) {\n  " << st << ".reset(" << member_case(f)
         << ");\n  " << m << ".set(std::move(value));\n}\n";
      cc << t << "& " << cls << "::mut_" << n << "() {\n  if (!(" << is_set << ")) " << st << ".reset("
         << member_case(f) << ");\n  return " << m << ".mut();\n}\n";
    } else {
      if (by_ref(f)) {
        cc << "const " << t << "& " << cls << "::" << ident(n) << "() const {\n  static const " << t
           << " kEmpty;\n  return " << is_set << " ? " << m << " : kEmpty;\n}\n";
      }
      cc << "void " << cls << "::set_" << n << "(" << t << " value) {\n  " << st << ".reset(" << member_case(f)
         << ");\n  " << m << " = std::move(value);\n}\n";
      cc << t << "& " << cls << "::mut_" << n << "() {\n  if (!(" << is_set << ")) " << st << ".reset("
         << member_case(f) << ");\n  return " << m << ";\n}\n";
    }
  }
  cc << "\n";
}

void FileGen::source_class(std::ostringstream& cc, const gp::Descriptor* d) {
  source_reflection(cc, d);
  source_special_members(cc, d);
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) source_oneof(cc, d, d->oneof_decl(o));
  source_size(cc, d);
  source_write(cc, d);
  source_read(cc, d);
  source_eq(cc, d);
  source_debug(cc, d);
}

// Accessors of the reflective view, in declaration order, and the record's type identity.
void FileGen::source_reflection(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  std::string W = "base::wire::";
  cc << "namespace {\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    cc << "void read_" << cls << "_" << f->name() << "(const void* p, std::vector<" << W << "ReflectValue>& out) {\n";
    cc << "  const auto& m = *static_cast<const " << cls << "*>(p);\n";
    if (oneof(f)) {
      cc << "  if (m.has_" << f->name() << "()) out.push_back(" << W << "reflect(m." << ident(f->name()) << "()));\n";
    } else if (f->is_repeated()) {
      cc << "  " << W << "reflect_repeated(out, m." << ident(f->name()) << ");\n";
    } else {
      cc << "  " << W << (is_redacted(f) ? "reflect_redacted" : "reflect_plain") << "(out, m." << ident(f->name())
         << ");\n";
    }
    cc << "}\n";
  }
  if (d->field_count()) {
    cc << "constexpr " << W << "FieldAccessor kAccessors_" << cls << "[] = {\n";
    for (int i = 0; i < d->field_count(); ++i) {
      cc << "    {\"" << d->field(i)->name() << "\", &read_" << cls << "_" << d->field(i)->name() << "},\n";
    }
    cc << "};\n";
  }
  cc << "constexpr " << W << "MessageType kType_" << cls << "{\n";
  cc << "    \"" << relative_name(d->full_name(), file) << "\",\n    \"" << d->full_name() << "\",\n";
  cc << "    " << (d->field_count() ? "kAccessors_" + cls : "std::span<const " + W + "FieldAccessor>()") << ",\n";
  cc << "    &schema_registry,\n";
  cc << "    []() -> void* { return new " << cls << "(); },\n";
  cc << "    []() -> const void* { return &" << cls << "::default_instance(); },\n";
  cc << "    [](const void* p) -> void* { return new " << cls << "(*static_cast<const " << cls << "*>(p)); },\n";
  cc << "    [](const void* a, const void* b) { return static_cast<const " << cls << "*>(a)->eq(*static_cast<const "
     << cls << "*>(b)); },\n";
  cc << "    [](void* p) { delete static_cast<" << cls << "*>(p); },\n";
  cc << "    [](const void* p) -> const " << W << "UnknownFields& { return static_cast<const " << cls
     << "*>(p)->unknown_fields(); },\n";
  cc << "};\n}  // namespace\n\n";
}

void FileGen::source_special_members(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  std::string W = "base::wire::";
  cc << cls << "::" << cls << "() = default;\n";
  cc << cls << "::~" << cls << "() = default;\n";
  cc << cls << "::" << cls << "(const " << cls << "&) = default;\n";
  cc << cls << "::" << cls << "(" << cls << "&&) noexcept = default;\n";
  cc << cls << "& " << cls << "::operator=(const " << cls << "&) = default;\n";
  cc << cls << "& " << cls << "::operator=(" << cls << "&&) noexcept = default;\n\n";
  cc << "const " << cls << "& " << cls << "::default_instance() {\n  static const " << cls
     << " instance;\n  return instance;\n}\n";
  cc << "const " << W << "MessageType& " << cls << "::type_identity() { return kType_" << cls << "; }\n";
  cc << W << "MessageDescriptor " << cls << "::descriptor() {\n  static const " << W
     << "MessageDescriptor handle = " << W << "find_descriptor(kType_" << cls << ");\n  return handle;\n}\n";
  cc << "std::string " << cls << "::fmt_text(bool multi_line) const {\n  return " << W << "text_format(" << W
     << "MessageRef::of(*this), multi_line);\n}\n";
  cc << W << "DecodeResult<void> " << cls << "::merge_from_bytes(std::span<const uint8_t> input) {\n  " << W
     << "Reader reader(input);\n  if (!merge_from(reader)) return std::unexpected(reader.error());\n  return {};\n}\n";
  cc << "std::vector<uint8_t> " << cls << "::write_to_bytes() const { return " << W << "write_to_bytes(*this); }\n";
  cc << W << "DecodeResult<" << cls << "> " << cls << "::parse_from_bytes(std::span<const uint8_t> input) {\n  return "
     << W << "parse_from_bytes<" << cls << ">(input);\n}\n\n";
}

// Size pass: plain fields in declaration order, then oneof members, then unknown fields.
void FileGen::source_size(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  cc << "size_t " << cls << "::compute_size() const {\n  size_t n = 0;\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (oneof(f)) continue;
    std::string v = ident(f->name());
    size_t ts = tag_size(f);
    if (f->is_map()) {
      const gp::Descriptor* e = f->message_type();
      cc << "  n += base::wire::codec::map_size<" << codec(e->field(0)) << ", " << codec(e->field(1)) << ">(" << ts
         << ", " << v << ");\n";
    } else if (packable(f) && f->is_packed()) {
      cc << "  n += base::wire::codec::packed_size<" << codec(f) << ">(" << ts << ", " << v << ");\n";
    } else if (f->is_repeated()) {
      cc << "  n += base::wire::codec::unpacked_size<" << codec(f) << ">(" << ts << ", " << v << ");\n";
    } else if (f->type() == FD::TYPE_MESSAGE) {
      cc << "  if (" << v << ".has()) n += " << ts << " + " << codec(f) << "::size(" << v << ".get());\n";
    } else {
      cc << "  if (!" << codec(f) << "::is_default(" << v << ")) n += " << ts << " + " << codec(f) << "::size(" << v
         << ");\n";
    }
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const gp::OneofDescriptor* od = d->oneof_decl(o);
    cc << "  switch (" << oneof_storage(od) << ".which) {\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FD* f = od->field(i);
      cc << "    case " << member_case(f) << ": n += " << tag_size(f) << " + " << codec(f) << "::size(" << member_ref(f)
         << (f->type() == FD::TYPE_MESSAGE ? ".get()" : "") << "); break;\n";
    }
    cc << "    default: break;\n  }\n";
  }
  cc << "  n += unknown_fields_.compute_size();\n  cached_size_.set(uint32_t(n));\n  return n;\n}\n\n";
}

// Write pass, same order, nested lengths from the cached sizes.
void FileGen::source_write(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  cc << "uint8_t* " << cls << "::write_to(uint8_t* p) const {\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (oneof(f)) continue;
    std::string v = ident(f->name());
    if (f->is_map()) {
      const gp::Descriptor* e = f->message_type();
      cc << "  p = base::wire::codec::write_map<" << codec(e->field(0)) << ", " << codec(e->field(1)) << ">(p, "
         << tag(f, 2) << "u, " << v << ");\n";
    } else if (packable(f) && f->is_packed()) {
      cc << "  p = base::wire::codec::write_packed<" << codec(f) << ">(p, " << tag(f, 2) << "u, " << v << ");\n";
    } else if (f->is_repeated()) {
      cc << "  p = base::wire::codec::write_unpacked<" << codec(f) << ">(p, " << tag(f, wire_type(f)) << "u, " << v
         << ");\n";
    } else if (f->type() == FD::TYPE_MESSAGE) {
      cc << "  if (" << v << ".has()) p = " << codec(f) << "::write(base::wire::put_tag(p, " << tag(f, 2) << "u), " << v
         << ".get());\n";
    } else {
      cc << "  if (!" << codec(f) << "::is_default(" << v << ")) p = " << codec(f) << "::write(base::wire::put_tag(p, "
         << tag(f, wire_type(f)) << "u), " << v << ");\n";
    }
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const gp::OneofDescriptor* od = d->oneof_decl(o);
    cc << "  switch (" << oneof_storage(od) << ".which) {\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FD* f = od->field(i);
      cc << "    case " << member_case(f) << ": p = " << codec(f) << "::write(base::wire::put_tag(p, "
         << tag(f, wire_type(f)) << "u), " << member_ref(f) << (f->type() == FD::TYPE_MESSAGE ? ".get()" : "")
         << "); break;\n";
    }
    cc << "    default: break;\n  }\n";
  }
  cc << "  return unknown_fields_.write(p);\n}\n\n";
}

// Read pass.
void FileGen::source_read(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  cc << "bool " << cls << "::merge_from(base::wire::Reader& r) {\n  while (!r.at_end()) {\n    uint32_t tag;\n"
     << "    if (!r.read_tag(tag)) return false;\n    switch (tag) {\n";
  for (int i = 0; i < d->field_count(); ++i) source_read_case(cc, d->field(i));
  cc << "      default:\n        if (!r.read_unknown(tag, unknown_fields_)) return false;\n    }\n  }\n  return true;\n}\n\n";
}

// The read pass's cases of one field.
void FileGen::source_read_case(std::ostringstream& cc, const FD* f) {
  std::string v = ident(f->name());
  std::string c = codec(f);
  if (const gp::OneofDescriptor* od = oneof(f)) {
    std::string st = oneof_storage(od);
    if (f->type() == FD::TYPE_MESSAGE) {
      cc << "      case " << tag(f, 2) << "u:\n        " << st << ".reset(" << member_case(f)
         << ");\n        if (!r.read_message(" << member_ref(f) << ".reset_fresh())) return false;\n        break;\n";
    } else {
      cc << "      case " << tag(f, wire_type(f)) << "u: {\n        " << element_type(f) << " v{};\n        if (!" << c
         << "::read(r, v)) return false;\n        " << st << ".reset(" << member_case(f) << ");\n        "
         << member_ref(f) << " = std::move(v);\n        break;\n      }\n";
    }
  } else if (f->is_map()) {
    const gp::Descriptor* e = f->message_type();
    cc << "      case " << tag(f, 2) << "u:\n        if (!base::wire::codec::read_map_entry<" << codec(e->field(0))
       << ", " << codec(e->field(1)) << ">(r, " << v << ")) return false;\n        break;\n";
  } else if (f->is_repeated() && f->type() == FD::TYPE_MESSAGE) {
    cc << "      case " << tag(f, 2) << "u:\n        if (!r.read_message(" << v
       << ".emplace_back())) return false;\n        break;\n";
  } else if (f->is_repeated()) {
    cc << "      case " << tag(f, wire_type(f)) << "u:\n        if (!base::wire::codec::read_append<" << c << ">(r, " << v
       << ")) return false;\n        break;\n";
    if (packable(f)) {
      cc << "      case " << tag(f, 2) << "u:\n        if (!base::wire::codec::read_packed<" << c << ">(r, " << v
         << ")) return false;\n        break;\n";
    }
  } else if (f->type() == FD::TYPE_MESSAGE) {
    cc << "      case " << tag(f, 2) << "u:\n        if (!r.read_message(" << v
       << ".reset_fresh())) return false;\n        break;\n";
  } else {
    cc << "      case " << tag(f, wire_type(f)) << "u:\n        if (!" << c << "::read(r, " << v
       << ")) return false;\n        break;\n";
  }
}

// Equality.
void FileGen::source_eq(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  cc << "bool " << cls << "::eq(const " << cls << "& o) const {\n  return true";
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (oneof(f)) continue;
    cc << " &&\n         " << ident(f->name()) << " == o." << ident(f->name());
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    std::string st = oneof_storage(d->oneof_decl(o));
    cc << " &&\n         " << st << " == o." << st;
  }
  cc << " &&\n         unknown_fields_ == o.unknown_fields_;\n}\n\n";
}

// Diagnostic text.
void FileGen::source_debug(std::ostringstream& cc, const gp::Descriptor* d) {
  std::string cls = class_name(d);
  cc << "bool " << cls << "::fmt_debug(base::wire::DiagnosticWriter& w) const {\n  return w.record(\"" << d->name()
     << "\")\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (oneof(f)) continue;
    cc << "      .field(\"" << f->name() << "\", [&](base::wire::DiagnosticWriter& d) { return base::wire::"
       << (is_redacted(f) ? "debug_redacted" : "debug_value") << "(d, "
       << ident(f->name()) << "); })\n";
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const gp::OneofDescriptor* od = d->oneof_decl(o);
    std::string st = oneof_storage(od);
    cc << "      .field(\"" << od->name() << "\", [&](base::wire::DiagnosticWriter& d) {\n        switch (" << st
       << ".which) {\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FD* f = od->field(i);
      cc << "          case " << member_case(f) << ": return base::wire::debug_member(d, \"" << camel_member(f->name())
         << "\", " << member_ref(f) << ");\n";
    }
    cc << "          default: return d.write(base::wire::kAbsent);\n        }\n      })\n";
  }
  cc << "      .field(\"special_fields\", [&](base::wire::DiagnosticWriter& d) {\n"
     << "        return base::wire::debug_trailer(d, unknown_fields_, cached_size_);\n      })\n      .finish();\n}\n\n";
}

// The first record of each source: contiguous runs of records of about equal
// weight (fields dominate what is generated for a record; a oneof member also has
// its share of the union's special members and its accessors).
std::vector<size_t> FileGen::shard_starts() const {
  std::vector<size_t> weight;
  size_t total = 0;
  for (const gp::Descriptor* d : messages) {
    size_t members = 0;
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) members += static_cast<size_t>(d->oneof_decl(o)->field_count());
    weight.push_back(4 + static_cast<size_t>(d->field_count()) + members);
    total += weight.back();
  }
  std::vector<size_t> starts{0};
  size_t sum = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const size_t next_cut = total * starts.size() / static_cast<size_t>(shards);
    if (sum >= next_cut && i > starts.back() && starts.size() < static_cast<size_t>(shards)) starts.push_back(i);
    sum += weight[i];
  }
  return starts;
}

bool FileGen::run() {
  if (file->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) return fail(file->name() + ": only proto3 is supported");
  if (file->extension_count() || file->service_count()) return fail(file->name() + ": extensions and services are not supported");
  for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) collect_enums(file->message_type(i));
  for (const gp::Descriptor* d : messages) {
    if (!check(d)) return false;
  }
  for (const std::string& name : redacted) {
    const FD* f = nullptr;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      std::string type = file->package().empty() ? name.substr(0, dot) : file->package() + "." + name.substr(0, dot);
      if (const gp::Descriptor* d = file->pool()->FindMessageTypeByName(type)) f = d->FindFieldByName(name.substr(dot + 1));
    }
    if (!f || f->is_repeated() || f->real_containing_oneof() ||
        (f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_BYTES)) {
      return fail("redact: " + name + " is not a plain string or bytes field of " + file->name());
    }
  }

  h << "// Generated by protoc-gen-wyq from " << file->name() << ". Do not edit.\n#pragma once\n\n"
    << "#include <cstdint>\n#include <map>\n#include <span>\n#include <string>\n#include <vector>\n\n"
    << "#include \"base/wire/codec.h\"\n#include \"base/wire/debug.h\"\n#include \"base/wire/format.h\"\n"
    << "#include \"base/wire/reflect.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    h << "#include \"" << file_stem(file->dependency(i)->name()) << ".wyq.h\"\n";
  }
  h << "\nnamespace " << ns << " {\n\n";
  for (const gp::EnumDescriptor* e : enums) header_enum(e);
  h << "}  // namespace " << ns << "\n\nnamespace base::wire {\n";
  for (const gp::EnumDescriptor* e : enums) {
    h << "template <>\nstruct EnumInfo<::" << ns << "::" << enum_name(e)
      << "> {\n  static const EnumType& type();\n  static EnumDescriptor descriptor();\n};\n";
  }
  h << "}  // namespace base::wire\n\nnamespace " << ns << " {\n\n";
  for (const gp::Descriptor* d : messages) h << "class " << class_name(d) << ";\n";
  h << "\n";
  for (const gp::Descriptor* d : messages) header_class(d);
  h << "\n// The schema's stored description, decoded on first use.\n"
    << "std::unique_ptr<base::wire::Registry> generated_file_descriptor();\n"
    << "const base::wire::Registry& schema_registry();\n"
    << "const base::wire::FileRecord& file_descriptor();\n\n";
  h << "}  // namespace " << ns << "\n";

  cc << "// Generated by protoc-gen-wyq from " << file->name() << ". Do not edit.\n"
     << "#include \"" << stem << ".wyq.h\"\n\n"
     << "namespace " << ns << " {\nnamespace detail {\n"
     << "// The serialised descriptor set, embedded by the build.\n"
     << "extern const unsigned char kStoredDescriptor[];\nextern const size_t kStoredDescriptorSize;\n"
     << "}  // namespace detail\n\nnamespace {\n";
  for (const gp::EnumDescriptor* e : enums) source_enum(e);
  cc << "}  // namespace\n\n";
  // A large schema is spread over several sources so that no one compile takes long;
  // each record's type identity stays private to its source.
  const std::vector<size_t> starts = shard_starts();
  extra.resize(starts.size() - 1);
  for (size_t s = 0; s < starts.size(); ++s) {
    std::ostringstream& out = s == 0 ? cc : extra[s - 1];
    if (s > 0) {
      out << "// Generated by protoc-gen-wyq from " << file->name() << ". Do not edit.\n"
          << "#include \"" << stem << ".wyq.h\"\n\nnamespace " << ns << " {\n\n";
    }
    const size_t end = s + 1 < starts.size() ? starts[s + 1] : messages.size();
    for (size_t i = starts[s]; i < end; ++i) source_class(out, messages[i]);
    if (s > 0) out << "}  // namespace " << ns << "\n";
  }

  cc << "namespace {\n";
  cc << "constexpr const base::wire::EnumType* kEnumTypes[] = {";
  for (const gp::EnumDescriptor* e : enums) cc << "&kEnum_" << enum_name(e) << ", ";
  cc << "nullptr};\n}  // namespace\n\n";
  cc << "std::unique_ptr<base::wire::Registry> generated_file_descriptor() {\n"
     << "  static const base::wire::MessageType* const kMessageTypes[] = {";
  for (const gp::Descriptor* d : messages) cc << "&" << class_name(d) << "::type_identity(), ";
  cc << "nullptr};\n"
     << "  return std::make_unique<base::wire::Registry>(\n"
     << "      std::span<const uint8_t>(detail::kStoredDescriptor, detail::kStoredDescriptorSize), \"" << file->name()
     << "\",\n      std::span(kMessageTypes, " << messages.size() << "), std::span(kEnumTypes, " << enums.size()
     << "));\n}\n\n"
     << "const base::wire::Registry& schema_registry() {\n"
     << "  static const std::unique_ptr<base::wire::Registry> registry = generated_file_descriptor();\n"
     << "  return *registry;\n}\n\n"
     << "const base::wire::FileRecord& file_descriptor() { return schema_registry().file(); }\n\n"
     << "}  // namespace " << ns << "\n\nnamespace base::wire {\n";
  for (const gp::EnumDescriptor* e : enums) {
    std::string q = "::" + ns + "::" + enum_name(e);
    cc << "const EnumType& EnumInfo<" << q << ">::type() { return ::" << ns << "::kEnum_" << enum_name(e) << "; }\n";
    cc << "EnumDescriptor EnumInfo<" << q << ">::descriptor() {\n  static const EnumDescriptor handle = "
       << "find_enum_descriptor(::" << ns << "::schema_registry(), \"" << relative_name(e->full_name(), file)
       << "\");\n  return handle;\n}\n";
  }
  cc << "}  // namespace base::wire\n";
  return true;
}

bool Generator::Generate(const gp::FileDescriptor* file, const std::string& parameter,
                         gp::compiler::GeneratorContext* context, std::string* error) const {
  FileGen g{file, "", sanitize(file_stem(file->name())), error, {}, {}, {}, 1, {}, {}, {}};
  g.ns = g.stem;
  // Parameters: "namespace=NAME" and "redact=Message.field:Other.field", separated by commas.
  std::stringstream params(parameter);
  for (std::string item; std::getline(params, item, ',');) {
    if (item.rfind("namespace=", 0) == 0) {
      g.ns = item.substr(10);
    } else if (item.rfind("shards=", 0) == 0) {
      g.shards = std::atoi(item.c_str() + 7);
      if (g.shards < 1 || g.shards > 64) {
        *error = "shards must be between 1 and 64: " + item;
        return false;
      }
    } else if (item.rfind("redact=", 0) == 0) {
      std::stringstream names(item.substr(7));
      for (std::string name; std::getline(names, name, ':');) {
        if (!name.empty()) g.redacted.insert(name);
      }
    } else if (!item.empty()) {
      *error = "unknown parameter: " + item;
      return false;
    }
  }
  if (!g.run()) return false;
  std::vector<std::pair<std::string, std::string>> outputs = {{g.stem + ".wyq.h", g.h.str()},
                                                              {g.stem + ".wyq.cc", g.cc.str()}};
  // Every requested source is written, also when the schema has fewer records than
  // sources, so the build always finds the files it was told of.
  for (int s = 1; s < g.shards; ++s) {
    const size_t i = static_cast<size_t>(s - 1);
    outputs.emplace_back(g.stem + ".wyq." + std::to_string(s) + ".cc",
                         i < g.extra.size() ? g.extra[i].str() : "// No records in this part.\n");
  }
  for (const auto& [name, text] : outputs) {
    std::unique_ptr<gp::io::ZeroCopyOutputStream> out(context->Open(name));
    gp::io::Printer printer(out.get(), '$');
    printer.PrintRaw(text);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return gp::compiler::PluginMain(argc, argv, &generator);
}
