#pragma once

// The device's half of a key exchange and the reading of its inputs: the peer's
// ephemeral public key, the signed parameters, and the split directional keys.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/tcp/frame_crypto.h"

namespace wyq_common {

using BoxPublicKey = std::array<uint8_t, 32>;
using SealedSessionKey = std::array<uint8_t, 48>;

// The parameters the peer signs: its ephemeral key and the exchange version.
struct KeyExchangeParams {
  std::vector<uint8_t> key;
  uint32_t version = 0;

  bool operator==(const KeyExchangeParams&) const = default;
};

// The device's half: sent are `own_public_key` and `sealed_key`; the session key
// is for installing on the stream and is wiped when this value is dropped.
struct SymmetricKeyMsg {
  BoxPublicKey own_public_key{};
  SealedSessionKey sealed_key{};
  tcp::SessionKey session_key{};

  SymmetricKeyMsg() = default;
  SymmetricKeyMsg(const SymmetricKeyMsg&) = delete;
  SymmetricKeyMsg& operator=(const SymmetricKeyMsg&) = delete;
  SymmetricKeyMsg(SymmetricKeyMsg&& other) noexcept;
  SymmetricKeyMsg& operator=(SymmetricKeyMsg&& other) noexcept;
  ~SymmetricKeyMsg();
};

// The peer's public key when exactly 32 bytes long, else the error
// "Wrong their public length in key exchange".
Result<BoxPublicKey> take_their_public_key(std::span<const uint8_t> opened);

// Passes a key read as 32 bytes through; a missing one becomes the error above.
Result<BoxPublicKey> key_exchange_error_wrong_public_length(std::optional<BoxPublicKey> key);

// The opened signed parameters: "tnkx-params" then one encoded KeyExchangeParams
// (unknown fields ignored). Nothing when absent or malformed.
std::optional<KeyExchangeParams> parse_key_exchange_params(std::optional<std::vector<uint8_t>> opened);

// A fresh ephemeral key pair and a random session key sealed to `their_public_key`
// with the all-zero nonce. A peer key that cannot be used for sealing (a low-order
// point) gives the error "Invalid their public key in key exchange".
Result<SymmetricKeyMsg> create_symmetric_key_msg(const BoxPublicKey& their_public_key);

}  // namespace wyq_common

namespace wyq_common::tcp {

// What both ends feed into the derivation of the version-1 directional keys.
struct KeyExchangeTranscript {
  std::vector<uint8_t> ephemeral_public_key;
  std::vector<uint8_t> responder_public_key;
  uint32_t offered_version = 0;
  int32_t chosen_version = 0;
};

// One directional key (step 1: the initiator's sending key, step 2: the responder's).
Result<SessionKey> derive_split_key(const SessionKey& session_key, uint8_t step,
                                    const KeyExchangeTranscript& transcript);

// The cipher state of one side with split keys; the session key is wiped in every case.
Result<Encrypt> derive_split_keys(SessionKey& session_key, bool initiator, const KeyExchangeTranscript& transcript);

}  // namespace wyq_common::tcp
