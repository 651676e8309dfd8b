#pragma once

// minisign public keys and signatures, and their check over a file that arrives in
// pieces: both the prehashed form (BLAKE2b-512 of the file) and the legacy one
// (Ed25519 over the file itself) are verified while the bytes stream past, so the
// file is never held whole in memory.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace updater::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kUnexpectedKeyId =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512 digest
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after the prefix
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file: a comment line, then the Base64 key line. Only
// the decoded 42-byte key counts, not the length of the file.
wyq_common::Result<PublicKey> parse_public_key(std::string_view text);
// The four-line text of a signature file.
wyq_common::Result<Signature> parse_signature(std::string_view text);

// What is known before the file: the signer's key id and the trusted comment's signature.
wyq_common::Result<void> check_signer(const PublicKey& key, const Signature& sig);

// Takes the file in pieces; finish() says whether the signature holds over them.
class FileCheck {
 public:
  FileCheck(const PublicKey& key, const Signature& sig);
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  wyq_common::Result<void> finish();

 private:
  PublicKey key_;
  Signature sig_;
  crypto_generichash_state blake_{};
  crypto_hash_sha512_state sha_{};
};

// check_signer and the file check over `data` in one go.
wyq_common::Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace updater::minisign
