// Feeds arbitrary frames to the receiving side of an encrypted stream and expands
// whatever opens. Input: one mode byte, then frames as 2-byte big-endian length + bytes.
// Mode bit 0 seals each frame with the stream's key first, so the payload bytes
// reach the decompressor; otherwise frames go in as received from a peer.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wyq_common/compress/compress.h"
#include "wyq_common/tcp/frame_crypto.h"

using wyq_common::tcp::Encrypt;
using wyq_common::tcp::SessionKey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready || size == 0) return 0;
  const bool seal = data[0] & 1;
  SessionKey key;
  key.fill(0x5A);
  Encrypt stream(key, (data[0] & 2) ? std::optional<SessionKey>(key) : std::nullopt);
  uint64_t send_counter = 0;
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> plain(data + pos, data + pos + len);
    pos += len;
    std::vector<uint8_t> frame = plain;
    if (seal) {
      std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
      ++send_counter;
      for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(send_counter >> (8 * i));
      frame.resize(plain.size() + crypto_secretbox_MACBYTES);
      crypto_secretbox_easy(frame.data(), plain.data(), plain.size(), nonce.data(), key.data());
    }
    const uint64_t before = stream.recv_counter;
    const std::vector<uint8_t> received = frame;
    auto opened = stream.decrypt(frame);
    if (received.empty()) {
      if (!opened || stream.recv_counter != before) std::abort();
      continue;
    }
    if (stream.recv_counter != before + 1) std::abort();
    if (!opened) {
      if (frame != received) std::abort();  // a failed frame stays as it was
      continue;
    }
    if (seal && frame != plain) std::abort();
    auto expanded = wyq_common::compress::decompress(frame);
    if (expanded && expanded->size() > wyq_common::compress::kMaxDecompressedSize) std::abort();
  }
  return 0;
}
