#include <sodium.h>

#include "wyq_common/random.h"

namespace wyq_common {

namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; the static just spares repeated calls.
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string random_string_from_charset(size_t length, std::span<const char> alphabet) {
  if (alphabet.empty()) return {};
  ensure_sodium();
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint64_t draw = 0;
    randombytes_buf(&draw, sizeof draw);
    out.push_back(alphabet[draw % alphabet.size()]);
  }
  return out;
}

}  // namespace wyq_common
