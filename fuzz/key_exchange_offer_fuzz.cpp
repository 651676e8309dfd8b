// The rendezvous server's key-exchange offer as the device reads it: either the
// raw first frame, or an offer built from the input and signed with the server
// key, so that the signed parameters are reached too.

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "asio_test_support.h"
#include "common/rendezvous/secure_tcp.h"
#include "rendezvous.wyq.h"

namespace {

struct ServerKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string text;
  ServerKey() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    text = b64;
  }
  std::vector<uint8_t> sign(const uint8_t* data, size_t size) const {
    std::vector<uint8_t> out(size + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, data, size, sk);
    out.resize(static_cast<size_t>(len));
    return out;
  }
};

std::vector<uint8_t> built_offer(const ServerKey& key, const uint8_t* data, size_t size) {
  rendezvous::RendezvousMessage m;
  auto& kx = m.mut_key_exchange();
  const size_t eph = size < 32 ? size : 32;
  kx.keys.emplace_back(std::span<const uint8_t>(key.sign(data, eph)));
  data += eph;
  size -= eph;
  if (size >= 4) {
    std::memcpy(&kx.version, data, 4);
    data += 4;
    size -= 4;
  }
  if (size > 0) {
    std::vector<uint8_t> params = {'t', 'n', 'k', 'x', '-', 'p', 'a', 'r', 'a', 'm', 's'};
    params.insert(params.end(), data, data + size);
    kx.signed_params = base::wire::Bytes(std::span<const uint8_t>(key.sign(params.data(), params.size())));
  }
  return m.write_to_bytes();
}

}  // namespace

// clang frees asio's coroutine frames with the global operator delete, which
// ASan reports against asio's malloc-based frame allocator; both end in free().
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerKey key;
  if (size == 0) return 0;
  std::vector<uint8_t> payload =
      (data[0] & 1) ? built_offer(key, data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  std::vector<uint8_t> frame;
  wyq_common::bytes_codec::BytesCodec codec;
  if (!codec.encode(payload, frame)) return 0;

  asio::io_context io;
  auto wire = std::make_unique<test::ScriptedTransport>(io.get_executor());
  wire->reads.push_back(std::move(frame));
  wyq_common::Stream stream(wyq_common::tcp::FramedStream(std::move(wire), {}));
  (void)test::run(io, common::secure_tcp_key_exchange(stream, key.text, false, 1000));
  return 0;
}
