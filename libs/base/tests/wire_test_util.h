#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hex_util.h"
#include "test_schema.wyq.h"

namespace wire_test {

template <typename M>
std::string encode_hex(const M& m) {
  return to_hex(m.write_to_bytes());
}

// The error text of a failed decode, or "ok".
template <typename M>
std::string decode_error(std::string_view input) {
  auto bytes = hex(input);
  auto r = M::parse_from_bytes(bytes);
  return r ? "ok" : r.error().message();
}

}  // namespace wire_test
