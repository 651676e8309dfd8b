#include "wyq_common/config/toml_writer.h"

#include <fmt/format.h>

namespace wyq_common::config {
namespace {

bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string TomlWriter::key(std::string_view k) {
  return is_bare_key(k) ? std::string(k) : basic_string(k);
}

std::string TomlWriter::value(std::string_view s) {
  // A literal string cannot hold a quote, a line break or other control characters.
  bool literal_ok = true;
  for (unsigned char c : s) {
    if (c == '\'' || c < 0x20 || c == 0x7f) {
      literal_ok = false;
      break;
    }
  }
  if (literal_ok) return fmt::format("'{}'", s);
  return basic_string(s);
}

std::string TomlWriter::inline_array(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ", ";
    out += elements[i];
  }
  out += "]";
  return out;
}

void TomlWriter::string(std::string_view k, std::string_view v) {
  out_ += fmt::format("{} = {}\n", key(k), value(v));
}

void TomlWriter::integer(std::string_view k, int64_t v) { out_ += fmt::format("{} = {}\n", key(k), v); }

void TomlWriter::boolean(std::string_view k, bool v) {
  out_ += fmt::format("{} = {}\n", key(k), v ? "true" : "false");
}

void TomlWriter::array(std::string_view k, const std::vector<std::string>& elements) {
  if (elements.empty()) {
    out_ += fmt::format("{} = []\n", key(k));
    return;
  }
  out_ += fmt::format("{} = [\n", key(k));
  for (const auto& e : elements) out_ += fmt::format("    {},\n", e);
  out_ += "]\n";
}

void TomlWriter::table(const std::vector<std::string>& path) {
  if (!out_.empty()) out_ += "\n";
  out_ += "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out_ += ".";
    out_ += key(path[i]);
  }
  out_ += "]\n";
}

}  // namespace wyq_common::config
