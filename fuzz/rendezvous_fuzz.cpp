// Everything a rendezvous server or a LAN neighbour sends decodes as one
// RendezvousMessage: no input may crash the decoder, and what it accepts must
// re-encode to bytes that decode and encode to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/wire/debug.h"
#include "rendezvous.wyq.h"

namespace {

template <typename M>
void round_trip(std::span<const uint8_t> data) {
  auto parsed = M::parse_from_bytes(data);
  if (!parsed) return;
  auto bytes = parsed->write_to_bytes();
  if (bytes.size() != parsed->compute_size()) std::abort();
  auto again = M::parse_from_bytes(bytes);
  if (!again) std::abort();
  if (!(*again == *parsed)) std::abort();
  if (again->write_to_bytes() != bytes) std::abort();
  (void)base::wire::debug_text(*parsed, {.pretty = true});
  (void)parsed->fmt_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  round_trip<rendezvous::RendezvousMessage>(in);
  // Read from the opened signed parameters of a key exchange, outside the envelope.
  round_trip<rendezvous::KeyExchangeParams>(in);
  return 0;
}
