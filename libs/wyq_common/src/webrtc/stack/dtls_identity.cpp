/*
 * Makes a key and a certificate signed with that same key, then fingerprints the result. The order
 * matters: the signature covers the fields set before it, and the fingerprint covers the signature
 * too.
 */
#include "dtls_identity.h"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace wyq_common::webrtc::stack {

// Gives 95 characters for the 32 bytes (64 hex digits, 31 colons), or an empty string when the
// digest fails.
std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

Result<DtlsIdentity> make_dtls_identity() {
  DtlsIdentity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  if (!id.key || !id.cert) return make_error("cannot make the DTLS key");
  X509* c = id.cert.get();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Versions count from zero: 2 means X.509 v3.
  X509_set_version(c, 2);
  // Starts a day back, so a peer whose clock runs somewhat behind still finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, id.key.get());
  if (X509_sign(c, id.key.get(), EVP_sha256()) == 0) return make_error("cannot sign the DTLS certificate");
  id.fingerprint = sha256_fingerprint(c);
  return id;
}

}  // namespace wyq_common::webrtc::stack
