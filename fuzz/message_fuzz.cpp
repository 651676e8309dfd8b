// The peer schema's decoder must never crash on any input, and what it accepts
// must re-encode to bytes that decode and encode to the same bytes. The envelope
// reaches every member type and, through them, the nested messages.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/wire/debug.h"
#include "handshake.wyq.h"
#include "message.wyq.h"

namespace {

template <typename M>
void round_trip(std::span<const uint8_t> data) {
  auto parsed = M::parse_from_bytes(data);
  if (!parsed) return;
  auto bytes = parsed->write_to_bytes();
  auto again = M::parse_from_bytes(bytes);
  if (!again) std::abort();
  if (again->write_to_bytes() != bytes) std::abort();
  if (parsed->clone().write_to_bytes() != bytes) std::abort();
  (void)base::wire::debug_text(*parsed, {.pretty = true});
  (void)parsed->fmt_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  round_trip<message::Message>(in);
  round_trip<message::Misc>(in);
  round_trip<message::LoginRequest>(in);
  round_trip<message::FileAction>(in);
  round_trip<handshake::HandshakeIdentity>(in);
  return 0;
}
