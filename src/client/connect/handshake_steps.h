#pragma once

// The decisions of the peer handshake, apart from its I/O, so that the WebRTC
// rules can be checked without a data channel.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/connect/handshake.h"

namespace client::handshake_steps {

using wyq_common::Error;

// The rendezvous server key: the given Base64 text, or the built-in one when the
// text is empty; nothing unless it decodes to exactly 32 bytes.
std::optional<SignPublicKey> rendezvous_public_key(std::string_view key_text);

// The peer's key as the rendezvous server vouched for it, when it did so for `peer_id`.
std::optional<SignPublicKey> vouched_key(std::span<const uint8_t> signed_peer_key, std::string_view peer_id,
                                         std::string_view key_text);

// The peer's first frame is a verified SignedId: go on with its record.
struct Proceed {
  SignedIdentity identity;
};
// The session goes on without a session key: log `log`, then send an empty
// message, or an empty PublicKey when `empty_public_key`.
struct FallBack {
  std::string log;
  bool info_level = false;
  bool empty_public_key = false;
};
using FirstFrame = std::variant<Proceed, FallBack, Error>;

// Judges the first frame against the vouched key. `remote_fingerprint` is the
// DTLS fingerprint of the remote description, read only over WebRTC.
FirstFrame judge_first_frame(std::span<const uint8_t> frame, const SignPublicKey& vouched, std::string_view peer_id,
                             bool is_webrtc, const std::optional<std::string>& remote_fingerprint);

// 1 when the signer offers any non-zero version, except over WebRTC.
uint32_t choose_kx_version(bool is_webrtc, uint32_t offered);

}  // namespace client::handshake_steps
