// The wire decoder must never crash on any input; what it accepts must encode
// to bytes that decode again and encode to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "test_schema.wyq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = test_schema::Envelope::parse_from_bytes(std::span(data, size));
  if (!message) return 0;
  auto bytes = message->write_to_bytes();
  auto again = test_schema::Envelope::parse_from_bytes(bytes);
  if (!again) std::abort();
  // Byte comparison: a NaN field makes the values unequal though nothing was lost.
  if (again->write_to_bytes() != bytes) std::abort();
  if (message->clone().write_to_bytes() != bytes) std::abort();
  (void)base::wire::debug_text(*message, {.pretty = true, .hex_lower = true});
  (void)message->fmt_text();
  return 0;
}
