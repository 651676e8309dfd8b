#pragma once

// The reader of stored JSON records: the document is built through nlohmann's SAX
// interface, so that deep nesting is refused before it can exhaust the stack and a
// repeated key is refused instead of hiding an earlier value. Meant for the few
// readers that use it (nlohmann stays out of widely included headers).

#include <cstddef>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wyq_common/error.h"

namespace wyq_common {

struct JsonLimits {
  // The objects in which a key may appear only once.
  enum class UniqueKeys {
    Everywhere,   // every object of the document
    TopLevel,     // the top-level object alone; further down a repeat replaces the earlier value
    SecondLevel,  // the objects directly inside the top-level value alone (the entries of a list)
    Nowhere,      // a repeat replaces the earlier value anywhere (a reader that bounds only the depth)
  };
  // Objects and arrays open at once; one more inside the innermost is refused.
  size_t max_depth = 64;
  UniqueKeys unique_keys = UniqueKeys::Everywhere;
  // When not empty, only these keys must be unique (in the objects `unique_keys` names);
  // any other key may repeat, the last value winning.
  std::span<const std::string_view> unique_names = {};
};

// The document of `text`: one JSON value with nothing but whitespace around it (a
// UTF-8 byte-order mark before it is skipped, as nlohmann does). The errors are
// "not JSON (at byte N)", N counted from 1 the byte where reading stopped (one past
// the end for a text cut short), "nested too deeply" and "repeated field `KEY`".
Result<nlohmann::json> parse_bounded_json(std::string_view text, const JsonLimits& limits);

}  // namespace wyq_common
