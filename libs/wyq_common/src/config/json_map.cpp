// Option maps in their JSON text form, read without building a JSON tree: only a
// flat object of strings is accepted, so nothing deeper is ever held.

#include <nlohmann/json.hpp>

#include "wyq_common/config/json_map.h"

#include <optional>

namespace wyq_common::config {
namespace {

class FlatStringObject final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> map;
  std::string failure;

  bool null() override { return refuse("a member value is not a string"); }
  bool boolean(bool) override { return refuse("a member value is not a string"); }
  bool number_integer(number_integer_t) override { return refuse("a member value is not a string"); }
  bool number_unsigned(number_unsigned_t) override { return refuse("a member value is not a string"); }
  bool number_float(number_float_t, const string_t&) override { return refuse("a member value is not a string"); }
  bool binary(binary_t&) override { return refuse("a member value is not a string"); }
  bool string(string_t& value) override {
    if (depth_ != 1 || !key_) return refuse("not an object of strings");
    map[std::move(*key_)] = std::move(value);
    key_.reset();
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return refuse("a member value is not a string");
    ++depth_;
    return true;
  }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return refuse("not an object of strings"); }
  bool end_array() override { return refuse("not an object of strings"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(e.what());
  }

 private:
  bool refuse(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  }
  int depth_ = 0;
  std::optional<std::string> key_;
};

}  // namespace

Result<std::map<std::string, std::string>> json_to_string_map(std::string_view json) {
  FlatStringObject reader;
  // strict: after the value only white space may follow.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) return make_error(reader.failure.empty() ? std::string("not an object of strings") : reader.failure);
  return std::move(reader.map);
}

}  // namespace wyq_common::config
