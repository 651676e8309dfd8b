// The device's half of a key exchange: box key pair, random session key sealed
// to the peer, the signed parameters and the version-1 directional keys.

#include "wyq_common/tcp/key_exchange.h"
#include "kcp/byte_order.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "config/internal.h"

namespace wyq_common {
namespace {

constexpr std::string_view kParamsMarker = "tnkx-params";

// Reads one varint; nothing when truncated or longer than 10 bytes.
std::optional<uint64_t> read_varint(std::span<const uint8_t> in, size_t& pos) {
  uint64_t value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return std::nullopt;
    uint8_t byte = in[pos++];
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<KeyExchangeParams> decode_params(std::span<const uint8_t> in) {
  KeyExchangeParams params;
  size_t pos = 0;
  while (pos < in.size()) {
    auto tag = read_varint(in, pos);
    if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > 0x1fffffff) return std::nullopt;
    uint64_t field = *tag >> 3;
    uint64_t wire = *tag & 7;
    switch (wire) {
      case 0: {
        auto v = read_varint(in, pos);
        if (!v) return std::nullopt;
        if (field == 1) return std::nullopt;
        if (field == 2) params.version = static_cast<uint32_t>(*v);
        break;
      }
      case 1:
      case 5: {
        size_t width = wire == 1 ? 8 : 4;
        if (field == 1 || field == 2 || in.size() - pos < width) return std::nullopt;
        pos += width;
        break;
      }
      case 2: {
        auto len = read_varint(in, pos);
        if (!len || *len > in.size() - pos) return std::nullopt;
        if (field == 2) return std::nullopt;
        if (field == 1) params.key.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                          in.begin() + static_cast<std::ptrdiff_t>(pos + *len));
        pos += static_cast<size_t>(*len);
        break;
      }
      default:
        // Groups are not used by this schema; any other wire type is malformed.
        return std::nullopt;
    }
  }
  return params;
}

}  // namespace

SymmetricKeyMsg::SymmetricKeyMsg(SymmetricKeyMsg&& other) noexcept
    : own_public_key(other.own_public_key), sealed_key(other.sealed_key), session_key(other.session_key) {
  sodium_memzero(other.session_key.data(), other.session_key.size());
}

SymmetricKeyMsg& SymmetricKeyMsg::operator=(SymmetricKeyMsg&& other) noexcept {
  if (this != &other) {
    own_public_key = other.own_public_key;
    sealed_key = other.sealed_key;
    session_key = other.session_key;
    sodium_memzero(other.session_key.data(), other.session_key.size());
  }
  return *this;
}

SymmetricKeyMsg::~SymmetricKeyMsg() { sodium_memzero(session_key.data(), session_key.size()); }

Result<BoxPublicKey> key_exchange_error_wrong_public_length(std::optional<BoxPublicKey> key) {
  if (!key) return make_error("Wrong their public length in key exchange");
  return *key;
}

Result<BoxPublicKey> take_their_public_key(std::span<const uint8_t> opened) {
  std::optional<BoxPublicKey> key;
  if (opened.size() == crypto_box_PUBLICKEYBYTES) {
    key.emplace();
    std::copy(opened.begin(), opened.end(), key->begin());
  }
  return key_exchange_error_wrong_public_length(key);
}

std::optional<KeyExchangeParams> parse_key_exchange_params(std::optional<std::vector<uint8_t>> opened) {
  if (!opened) return std::nullopt;
  std::vector<uint8_t> bytes = std::move(*opened);
  opened.reset();
  if (bytes.size() < kParamsMarker.size() ||
      std::memcmp(bytes.data(), kParamsMarker.data(), kParamsMarker.size()) != 0) {
    return std::nullopt;
  }
  return decode_params(std::span<const uint8_t>(bytes).subspan(kParamsMarker.size()));
}

Result<SymmetricKeyMsg> create_symmetric_key_msg(const BoxPublicKey& their_public_key) {
  config::detail::ensure_sodium();
  SymmetricKeyMsg msg;
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> own_secret{};
  crypto_box_keypair(msg.own_public_key.data(), own_secret.data());
  randombytes_buf(msg.session_key.data(), msg.session_key.size());
  // The nonce may stay zero: the key pair is fresh for every exchange.
  const std::array<uint8_t, crypto_box_NONCEBYTES> nonce{};
  static_assert(sizeof(SealedSessionKey) == crypto_box_MACBYTES + sizeof(tcp::SessionKey));
  int sealed = crypto_box_easy(msg.sealed_key.data(), msg.session_key.data(), msg.session_key.size(), nonce.data(),
                               their_public_key.data(), own_secret.data());
  sodium_memzero(own_secret.data(), own_secret.size());
  // A low-order peer key gives a shared secret anyone knows; no session may rest on it.
  if (sealed != 0) return make_error("Invalid their public key in key exchange");
  return msg;
}

}  // namespace wyq_common

namespace wyq_common::tcp {
namespace {

// Fixed and shared by every build that talks to each other.
constexpr std::string_view kSplitKeyLabel = "ptkxsplt";
static_assert(kSplitKeyLabel.size() == 8);

}  // namespace

Result<SessionKey> derive_split_key(const SessionKey& session_key, uint8_t step,
                                    const KeyExchangeTranscript& transcript) {
  if (transcript.ephemeral_public_key.size() != 32 || transcript.responder_public_key.size() != 32) {
    return make_error("key exchange transcript has a public key of the wrong length");
  }
  config::detail::ensure_sodium();
  crypto_generichash_state state;
  SessionKey out{};
  std::array<uint8_t, 4> offered{};
  std::array<uint8_t, 4> chosen{};
  kcp::put_u32le(offered.data(), transcript.offered_version);
  kcp::put_u32le(chosen.data(), static_cast<uint32_t>(transcript.chosen_version));
  bool ok = crypto_generichash_init(&state, session_key.data(), session_key.size(), out.size()) == 0;
  ok = ok && crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kSplitKeyLabel.data()),
                                       kSplitKeyLabel.size()) == 0;
  ok = ok && crypto_generichash_update(&state, &step, 1) == 0;
  ok = ok && crypto_generichash_update(&state, offered.data(), offered.size()) == 0;
  ok = ok && crypto_generichash_update(&state, chosen.data(), chosen.size()) == 0;
  ok = ok && crypto_generichash_update(&state, transcript.ephemeral_public_key.data(), 32) == 0;
  ok = ok && crypto_generichash_update(&state, transcript.responder_public_key.data(), 32) == 0;
  ok = ok && crypto_generichash_final(&state, out.data(), out.size()) == 0;
  sodium_memzero(&state, sizeof state);  // the state holds the keyed hash's key
  if (!ok) {
    sodium_memzero(out.data(), out.size());
    return make_error("key derivation failed");
  }
  return out;
}

Result<Encrypt> derive_split_keys(SessionKey& session_key, bool initiator, const KeyExchangeTranscript& transcript) {
  auto k1 = derive_split_key(session_key, 1, transcript);
  if (!k1) {
    sodium_memzero(session_key.data(), session_key.size());
    return std::unexpected(k1.error());
  }
  auto k2 = derive_split_key(session_key, 2, transcript);
  sodium_memzero(session_key.data(), session_key.size());
  if (!k2) {
    sodium_memzero(k1->data(), k1->size());
    return std::unexpected(k2.error());
  }
  // The constructor wipes the receive key it is given; the sending copy is ours to wipe.
  Result<Encrypt> result = initiator ? Encrypt(*k1, *k2) : Encrypt(*k2, *k1);
  sodium_memzero(k1->data(), k1->size());
  sodium_memzero(k2->data(), k2->size());
  return result;
}

}  // namespace wyq_common::tcp
