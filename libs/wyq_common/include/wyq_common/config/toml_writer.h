#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wyq_common::config {

// Writes TOML in the store's style: strings as literal strings where their text
// allows, arrays with one element per line indented by four spaces and a comma
// after the last, tables after the plain keys (the caller writes them last).
class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, int64_t value);
  void boolean(std::string_view key, bool value);
  // `elements` are already rendered TOML values.
  void array(std::string_view key, const std::vector<std::string>& elements);
  // Starts a table "[name]"; `name` is given unquoted and quoted as needed
  // (dotted paths: pass the components).
  void table(const std::vector<std::string>& path);
  void table(std::string_view name) { table(std::vector<std::string>{std::string(name)}); }

  const std::string& str() const { return out_; }

  static std::string key(std::string_view key);
  static std::string value(std::string_view text);
  static std::string inline_array(const std::vector<std::string>& elements);

 private:
  std::string out_;
};

}  // namespace wyq_common::config
