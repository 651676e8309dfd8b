/*
 * Decides whether a window may run a command, and reads typed arguments out of a call's JSON. The
 * readers share one path: lookup finds the key, the type is tested, and a mismatch goes through
 * refuse, which rejects the call with a text naming the key, the command and the value found. An
 * empty result for a string, integer or boolean therefore means that the call has already been
 * answered.
 */
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal.h"

namespace webview {

bool Grants::allows(std::string_view command, std::string_view window) const {
  auto it = commands.find(command);
  return it != commands.end() && it->second.contains(std::string(window));
}

namespace {

// The value named the way the refusal texts name it: `invalid type: string "x"`.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // dump adds the quotes and escapes; the replace handler keeps it from throwing on invalid
    // UTF-8.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void refuse(const CallPtr& call, const char* key, const std::string& reason) {
  call->reject("invalid args `" + std::string(key) + "` for command `" + call->name() + "`: " + reason);
}

// Arguments that are no object give null like an absent key, so both are refused as missing. A key
// holding JSON null is found, and is refused for its type instead.
const Json* lookup(const CallPtr& call, const char* key) {
  const Json& args = call->args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_arg(const CallPtr& call, const char* key) {
  const Json* v = lookup(call, key);
  if (!v) {
    refuse(call, key, "missing required key " + std::string(key));
    return std::nullopt;
  }
  if (!v->is_string()) {
    refuse(call, key, "invalid type: " + describe(*v) + ", expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<int32_t> i32_arg(const CallPtr& call, const char* key) {
  const Json* v = lookup(call, key);
  if (!v) {
    refuse(call, key, "missing required key " + std::string(key));
    return std::nullopt;
  }
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // Unsigned values are compared as uint64_t: 18446744073709551615 read as int64_t would become
    // -1 and pass.
    bool fits = v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max())
                                        : v->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                              v->get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (fits) return static_cast<int32_t>(v->get<int64_t>());
    refuse(call, key, "invalid value: " + describe(*v) + ", expected i32");
    return std::nullopt;
  }
  // Pages send every number as a double; a whole one in range is an integer to them.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The range is tested before the cast, which is undefined for a double outside int32_t. So 5.0
    // gives 5, while 5.5 and 3e9 fall through to the refusal below.
    if (std::isfinite(d) && d == std::floor(d) && d >= std::numeric_limits<int32_t>::min() &&
        d <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(d);
  }
  refuse(call, key, "invalid type: " + describe(*v) + ", expected i32");
  return std::nullopt;
}

std::optional<bool> bool_arg(const CallPtr& call, const char* key) {
  const Json* v = lookup(call, key);
  if (!v) {
    refuse(call, key, "missing required key " + std::string(key));
    return std::nullopt;
  }
  if (!v->is_boolean()) {
    refuse(call, key, "invalid type: " + describe(*v) + ", expected a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::shared_ptr<Channel> channel_arg(const CallPtr& call, const char* key) {
  const Json* v = lookup(call, key);
  uint64_t id = 0;
  // Expects the form the page's Channel serialises to, such as {"__channel": 3}; a negative or
  // fractional id is refused. The contains test must come first, since [] on a const object needs
  // the key to exist.
  if (!v || !v->is_object() || !v->contains("__channel") || !(*v)["__channel"].is_number_unsigned()) {
    refuse(call, key,
           v ? "invalid type: " + describe(*v) + ", expected a channel" : "missing required key " + std::string(key));
    return nullptr;
  }
  id = (*v)["__channel"].get<uint64_t>();
  // Only a call that is also a ChannelSource can make a channel; for another the result is null
  // and no refusal is sent from here.
  auto* source = dynamic_cast<detail::ChannelSource*>(call.get());
  if (!source) return nullptr;
  return source->channel(id);
}

}  // namespace webview
