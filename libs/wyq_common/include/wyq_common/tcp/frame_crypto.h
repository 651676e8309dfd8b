#pragma once

// The session encryption state of one stream: sealing sent and opening received frames.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::tcp {

using SessionKey = std::array<uint8_t, 32>;

// Installed by the secure handshake; owned and used by one stream's receiving
// and sending sides only. The keys are wiped when the state is dropped or replaced.
struct Encrypt {
  SessionKey send_key{};
  uint64_t send_counter = 0;
  uint64_t recv_counter = 0;
  // The key of the incoming direction when the key exchange split the keys.
  std::optional<SessionKey> recv_key;

  Encrypt() = default;
  explicit Encrypt(const SessionKey& key, std::optional<SessionKey> receive_key = std::nullopt);
  Encrypt(const Encrypt&) = delete;
  Encrypt& operator=(const Encrypt&) = delete;
  Encrypt(Encrypt&& other) noexcept;
  Encrypt& operator=(Encrypt&& other) noexcept;
  ~Encrypt();

  // Opens one received frame in place. The empty frame passes unopened; any other
  // frame takes the next receive counter value and must open, else the error
  // "decryption error" leaves the frame as it was.
  Result<void> decrypt(std::vector<uint8_t>& frame);

  // Seals one outgoing frame under the next send counter value; the result is
  // 16 bytes longer than the plaintext. The empty frame is sealed too.
  std::vector<uint8_t> encrypt(std::vector<uint8_t> plain);

 private:
  void wipe();
};

// The cipher of one framed stream, TCP or WebSocket alike: frames pass as they are
// until the secure handshake installs a key, then every frame is sealed and opened.
class SessionCipher {
 public:
  void install(Encrypt key) { key_.emplace(std::move(key)); }
  void drop() { key_.reset(); }
  bool active() const { return key_.has_value(); }
  const Encrypt* key() const { return key_ ? &*key_ : nullptr; }

  std::vector<uint8_t> seal(std::vector<uint8_t> frame) {
    return key_ ? key_->encrypt(std::move(frame)) : std::move(frame);
  }
  Result<void> open(std::vector<uint8_t>& frame) { return key_ ? key_->decrypt(frame) : Result<void>{}; }

 private:
  std::optional<Encrypt> key_;
};

}  // namespace wyq_common::tcp
