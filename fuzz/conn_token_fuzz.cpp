// The connection token comes with the command that starts a session: any text
// must be refused or accepted without a crash, and an accepted one must be a
// JSON value whose password is the one taken.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/session/session_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = client::ConnToken::parse(text);
  if (!token) return 0;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) std::abort();
  const auto& pw = j.is_array() ? j.at(0) : j.at("password");
  if (!pw.is_string() || pw.get<std::string>() != token->password) std::abort();
  return 0;
}
