#pragma once

// Process-wide state of the store shared between its source files (and tests).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "wyq_common/config.h"

namespace wyq_common::config::detail {

// KEY_PAIR: filled once, never replaced.
struct KeyPairCache {
  std::mutex mu;
  std::optional<KeyPair> pair;
};
KeyPairCache& KEY_PAIR();


// A record file's TOML text (a leading BOM allowed) as a table; "Bad TOML data" otherwise.
Result<toml::table> parse_toml(std::string_view text);

// Calls libsodium's initialiser once.
void ensure_sodium();

}  // namespace wyq_common::config::detail
