#pragma once

// The controlling side's half of the peer handshake: the rendezvous server vouches
// for the peer's key, the peer signs its box key, and we seal a session key for it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "message.wyq.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"

namespace client {

using wyq_common::Result;
using wyq_common::make_error;

using SignPublicKey = std::array<uint8_t, 32>;

struct SignedIdentity {
  std::string id;
  std::array<uint8_t, 32> pk{};
  std::string dtls_fingerprint;
  uint32_t kx_version = 0;
};

// Opens a combined Ed25519 signed identity record with `key`.
Result<SignedIdentity> verify_signed_key(std::span<const uint8_t> signed_record, std::span<const uint8_t> key);

inline constexpr uint64_t kHandshakeTimeoutMs = 18000;

// Verifies the peer and installs the session key. The result is the vouched key
// when the rendezvous server vouched for the peer.
asio::awaitable<Result<std::optional<SignPublicKey>>> secure_peer_handshake(std::vector<uint8_t> signed_peer_key,
                                                                            std::string peer_id,
                                                                            std::string rendezvous_key,
                                                                            wyq_common::Stream& stream);

// A peer dialled by address has no vouched key: its SignedId is read unverified
// and a session key sealed for the box key it names, so the stream is encrypted.
asio::awaitable<Result<void>> address_peer_handshake(wyq_common::Stream& stream);

// The failure of a handshake whose peer closed or broke the stream before its
// first frame: the road failed before the peer said anything, so another road
// may still carry the session.
inline constexpr const char* kEndedBeforeFirstFrame = "Reset by the peer";
bool ended_before_first_frame(const wyq_common::Error& e);

// Test seam: the first-frame wait, 18000 ms by default.
void set_handshake_timeout_ms(uint64_t ms);

// The peer's delay probe goes back unchanged unless it came from a client.
asio::awaitable<void> send_and_log(wyq_common::Stream& stream, message::TestDelay t);

}  // namespace client
