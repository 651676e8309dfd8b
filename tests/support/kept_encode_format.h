#pragma once

// The encoder's format is one per process (kestrel's fallback format): a test
// whose encoders change it puts back the one it found.

#include "kestrel/codec/codec.h"

namespace test {

struct KeptEncodeFormat {
  kestrel::common::codec::CodecFormat before = kestrel::common::codec::current_encode_format();
  KeptEncodeFormat() = default;
  KeptEncodeFormat(const KeptEncodeFormat&) = delete;
  KeptEncodeFormat& operator=(const KeptEncodeFormat&) = delete;
  ~KeptEncodeFormat() { kestrel::common::codec::set_current_encode_format(before); }
};

}  // namespace test
