// Stand-in for the framework's implementation: argument checks and grants as the
// interface describes them, and no GTK application.

#include <nlohmann/json.hpp>

#include "webview/webview.h"

namespace webview {
namespace {

// Null stands both for an absent key and for arguments that are no object, so the readers below
// refuse either as "missing". A JSON null under the key is found and fails the type test instead.
const Json* arg(const CallPtr& call, const char* key) {
  const Json& args = call->args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

void refuse(const CallPtr& call, const char* key, const std::string& reason) {
  call->reject("invalid args `" + std::string(key) + "` for command `" + call->name() + "`: " + reason);
}

}  // namespace

// An empty result means the call has already been rejected, so the caller must not answer it
// again.
std::optional<std::string> string_arg(const CallPtr& call, const char* key) {
  const Json* v = arg(call, key);
  if (v == nullptr || !v->is_string()) {
    refuse(call, key, v == nullptr ? "missing" : "expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<int32_t> i32_arg(const CallPtr& call, const char* key) {
  const Json* v = arg(call, key);
  // is_number_integer holds for signed and unsigned values but not for floats, so 5.0 is refused
  // here.
  if (v == nullptr || !v->is_number_integer()) {
    refuse(call, key, v == nullptr ? "missing" : "expected an integer");
    return std::nullopt;
  }
  // The unsigned branch compares as uint64_t, because a value above the int64_t range would turn
  // negative and could pass the signed test.
  if (v->is_number_unsigned() ? v->get<uint64_t>() > INT32_MAX
                              : (v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)) {
    refuse(call, key, "out of range");
    return std::nullopt;
  }
  return static_cast<int32_t>(v->get<int64_t>());
}

std::optional<bool> bool_arg(const CallPtr& call, const char* key) {
  const Json* v = arg(call, key);
  if (v == nullptr || !v->is_boolean()) {
    refuse(call, key, v == nullptr ? "missing" : "expected a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

bool Grants::allows(std::string_view command, std::string_view window) const {
  auto it = commands.find(command);
  return it != commands.end() && it->second.contains(std::string(window));
}

std::optional<Image> decode_png(std::span<const uint8_t>) { return std::nullopt; }

// Neither listens nor keeps the callback, which is therefore never run; the answer is false
// whatever the arguments.
bool hand_over_or_listen(const std::string&, const std::vector<std::string>&,
                         std::function<void(std::vector<std::string>, std::string)>) {
  return false;
}

namespace gtk {

// Fails at once, so a caller gets the error in place of an App.
wyq_common::Result<std::shared_ptr<App>> create_app(AppOptions) { return wyq_common::make_error("no display"); }

}  // namespace gtk

}  // namespace webview
