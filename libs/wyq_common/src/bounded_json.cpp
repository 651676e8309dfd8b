#include "wyq_common/bounded_json.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wyq_common {
namespace {

using json = nlohmann::json;

// Builds the document, refusing repeated keys (where the limits say) and deep nesting.
class BoundedBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit BoundedBuilder(const JsonLimits& limits) : limits_(limits) {}

  json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    if (must_be_unique(k) && stack_.back()->contains(k)) {
      error = fmt::format("repeated field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    error = fmt::format("not JSON (at byte {})", pos);
    return false;
  }

 private:
  const JsonLimits& limits_;
  // The open containers, innermost last. A pointer stays valid while its container
  // is open: nothing is added to the container around it until it closes.
  std::vector<json*> stack_;
  std::string key_;

  bool must_be_unique(const string_t& k) const {
    switch (limits_.unique_keys) {
      case JsonLimits::UniqueKeys::Everywhere: break;
      case JsonLimits::UniqueKeys::TopLevel:
        if (stack_.size() != 1) return false;
        break;
      case JsonLimits::UniqueKeys::SecondLevel:
        if (stack_.size() != 2) return false;
        break;
      case JsonLimits::UniqueKeys::Nowhere: return false;
    }
    return limits_.unique_names.empty() || std::ranges::find(limits_.unique_names, k) != limits_.unique_names.end();
  }

  json* place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    if (stack_.size() >= limits_.max_depth) {
      error = "nested too deeply";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

Result<nlohmann::json> parse_bounded_json(std::string_view text, const JsonLimits& limits) {
  BoundedBuilder builder(limits);
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) {
    return make_error(builder.error.empty() ? "not JSON" : builder.error);
  }
  return std::move(builder.root);
}

}  // namespace wyq_common
