#pragma once

// The per-connection DTLS identity: a fresh self-signed ECDSA P-256 certificate.

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "wyq_common/error.h"

namespace wyq_common::webrtc::stack {

struct DtlsIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string fingerprint;  // SHA-256, "AB:CD:..."
};

Result<DtlsIdentity> make_dtls_identity();
std::string sha256_fingerprint(X509* cert);

}  // namespace wyq_common::webrtc::stack
