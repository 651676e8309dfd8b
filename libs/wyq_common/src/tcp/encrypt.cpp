// Opening received frames of an encrypted stream: secretbox with a nonce made
// from the per-direction frame counter, so replayed, dropped or reordered frames fail.

#include <sodium.h>

#include <cstring>
#include <utility>

#include "config/internal.h"
#include "wyq_common/tcp/frame_crypto.h"

namespace wyq_common::tcp {
namespace {

std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce_of(uint64_t counter) {
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

Encrypt::Encrypt(const SessionKey& key, std::optional<SessionKey> receive_key)
    : send_key(key), recv_key(receive_key) {
  if (receive_key) sodium_memzero(receive_key->data(), receive_key->size());
}

Encrypt::Encrypt(Encrypt&& other) noexcept
    : send_key(other.send_key),
      send_counter(other.send_counter),
      recv_counter(other.recv_counter),
      recv_key(other.recv_key) {
  other.wipe();
}

Encrypt& Encrypt::operator=(Encrypt&& other) noexcept {
  if (this != &other) {
    wipe();
    send_key = other.send_key;
    send_counter = other.send_counter;
    recv_counter = other.recv_counter;
    recv_key = other.recv_key;
    other.wipe();
  }
  return *this;
}

Encrypt::~Encrypt() { wipe(); }

void Encrypt::wipe() {
  sodium_memzero(send_key.data(), send_key.size());
  if (recv_key) sodium_memzero(recv_key->data(), recv_key->size());
  recv_key.reset();
}

Result<void> Encrypt::decrypt(std::vector<uint8_t>& frame) {
  // Only the empty frame carries nothing to authenticate; a one-byte frame is no
  // sealed frame and must not pass as plain data on a keyed stream.
  if (frame.empty()) return {};
  config::detail::ensure_sodium();
  ++recv_counter;  // wraps at 2^64 like the sender's
  auto nonce = nonce_of(recv_counter);
  const SessionKey& key = recv_key ? *recv_key : send_key;
  if (frame.size() < crypto_secretbox_MACBYTES) return make_error("decryption error");
  std::vector<uint8_t> plain(frame.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(), key.data()) != 0) {
    return make_error("decryption error");
  }
  frame = std::move(plain);
  return {};
}

std::vector<uint8_t> Encrypt::encrypt(std::vector<uint8_t> plain) {
  config::detail::ensure_sodium();
  ++send_counter;  // wraps at 2^64 like the receiver's
  auto nonce = nonce_of(send_counter);
  std::vector<uint8_t> sealed(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), send_key.data());
  return sealed;
}

}  // namespace wyq_common::tcp
