// The AV1 configuration record is read from a peer's key frame when a session is recorded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrel/record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kestrel::common::record::av1_codec_private(std::span(data, size));
  // Whatever is found, the record holds the header bytes and a copy of an OBU from the input.
  if (r && (r->size() < 5 || r->size() > size + 4)) __builtin_trap();
  return 0;
}
