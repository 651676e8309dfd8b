/*
 * Parses minisign keys and signatures and verifies them with libsodium in two stages.
 * check_signer() needs no file: it matches the key ids and checks the signature over the trusted
 * comment. FileCheck then hashes the file piece by piece, with BLAKE2b or SHA-512 as the
 * signature's form demands, and finish() checks the result against the key. Both stages must
 * succeed, and verify() chains them for data already in memory.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "text/strings.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"

namespace updater::minisign {
namespace {

constexpr std::string_view kLogTarget = "pellamtarnovel::updater";

using wyq_common::make_error;
using wyq_common::Result;

// A final newline adds no empty line: "a\nb\n" gives two entries, while "a\n\nb" gives three. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> decode_exact(std::string_view line) {
  auto bytes = wyq_common::base64_decode(text::trim(line));
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 2) return make_error(std::string(kInvalidEncoding));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; a signature line has 64 in the last
  // place, which makes 74.
  const auto raw = decode_exact<42>(lines[1]);
  if (!raw) return make_error(std::string(kInvalidEncoding));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_error(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4) return make_error(std::string(kInvalidEncoding));
  const auto raw = decode_exact<74>(lines[1]);
  if (!raw) return make_error(std::string(kInvalidEncoding));
  Signature sig;
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return make_error(std::string(kUnsupportedAlgorithm));
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return make_error(std::string(kInvalidEncoding));
  // Kept byte for byte, without trimming, because the global signature covers this exact text.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  const auto global = decode_exact<64>(lines[3]);
  if (!global) return make_error(std::string(kInvalidEncoding));
  sig.global_signature = *global;
  return sig;
}

Result<void> check_signer(const PublicKey& key, const Signature& sig) {
  if (sodium_memcmp(key.key_id.data(), sig.key_id.data(), key.key_id.size()) != 0)
    return make_error(std::string(kUnexpectedKeyId));
  // The global signature covers the 64 signature bytes followed by the comment, so a comment of 20
  // bytes gives 84 bytes to check. This binds the comment to this one file signature; neither can
  // be exchanged alone.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const uint8_t*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return make_error(std::string(kVerificationFailed));
  return {};
}

FileCheck::FileCheck(const PublicKey& key, const Signature& sig) : key_(key), sig_(sig) {
  // Picks the fastest hash implementations; without it BLAKE2b runs the portable one.
  if (sodium_init() < 0) WLOG_WARN("libsodium did not initialise");
  if (sig_.prehashed) {
    crypto_generichash_init(&blake_, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    // Ed25519's challenge hash is SHA-512(R || A || M): it can take M in pieces.
    crypto_hash_sha512_init(&sha_);
    // R is the first half of the signature. R and the key must enter the hash before the first
    // piece of the file, as their order is part of the challenge.
    crypto_hash_sha512_update(&sha_, sig_.signature.data(), 32);
    crypto_hash_sha512_update(&sha_, key_.key.data(), key_.key.size());
  }
}

void FileCheck::update(std::span<const uint8_t> bytes) {
  if (sig_.prehashed) {
    crypto_generichash_update(&blake_, bytes.data(), bytes.size());
  } else {
    crypto_hash_sha512_update(&sha_, bytes.data(), bytes.size());
  }
}

// To be called once, after the last update(): taking the final hash uses up the state.
Result<void> FileCheck::finish() {
  const auto failed = [] { return make_error(std::string(kVerificationFailed)); };
  if (sig_.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&blake_, digest.data(), digest.size());
    if (crypto_sign_verify_detached(sig_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0)
      return failed();
    return {};
  }
  // The cofactorless check [S]B - [h]A == R, as the one-shot verification makes it.
  const uint8_t* r = sig_.signature.data();
  const uint8_t* s = sig_.signature.data() + 32;
  // The reduction takes 64 bytes, so S is padded with zeros at its high, little-endian end. An S
  // already in range comes back unchanged, and a larger one differs.
  std::array<uint8_t, 64> wide{};
  std::copy_n(s, 32, wide.begin());
  std::array<uint8_t, 32> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (std::memcmp(reduced.data(), s, 32) != 0) return failed();  // S must be below the group order
  if (!crypto_core_ed25519_is_valid_point(r)) return failed();
  std::array<uint8_t, 64> h{};
  crypto_hash_sha512_final(&sha_, h.data());
  std::array<uint8_t, 32> h_reduced{};
  crypto_core_ed25519_scalar_reduce(h_reduced.data(), h.data());
  std::array<uint8_t, 32> sb{}, ha{}, check{};
  // A valid signature satisfies [S]B = R + [h]A, so taking [h]A from [S]B must give back R. The
  // noclamp variants are needed because clamping would alter bits of S and h and break the
  // equation.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return failed();
  if (crypto_scalarmult_ed25519_noclamp(ha.data(), h_reduced.data(), key_.key.data()) != 0) return failed();
  if (crypto_core_ed25519_sub(check.data(), sb.data(), ha.data()) != 0) return failed();
  if (sodium_memcmp(check.data(), r, 32) != 0) return failed();
  return {};
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (auto r = check_signer(key, sig); !r) return r;
  FileCheck check(key, sig);
  check.update(data);
  return check.finish();
}

}  // namespace updater::minisign
