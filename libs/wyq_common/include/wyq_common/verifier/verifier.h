#pragma once

// Server-certificate checking of the primary TLS client (an OpenSSL client
// configuration with a replaceable verifier): the configuration that checks
// the server against the system's roots, and the one that accepts any
// certificate, for the fall-back the user's option opens.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::verifier {

// TLS SignatureScheme code points.
enum class SignatureScheme : uint16_t {
  RsaPkcs1Sha1 = 0x0201,
  EcdsaSha1 = 0x0203,
  RsaPkcs1Sha256 = 0x0401,
  EcdsaNistp256Sha256 = 0x0403,
  RsaPkcs1Sha384 = 0x0501,
  EcdsaNistp384Sha384 = 0x0503,
  RsaPkcs1Sha512 = 0x0601,
  EcdsaNistp521Sha512 = 0x0603,
  RsaPssRsaeSha256 = 0x0804,
  RsaPssRsaeSha384 = 0x0805,
  RsaPssRsaeSha512 = 0x0806,
  Ed25519 = 0x0807,
  Ed448 = 0x0808,
};

// The registry name, e.g. "rsa_pkcs1_sha256".
std::string_view scheme_name(SignatureScheme scheme);

// Accepts every server certificate chain without looking at it. Stateless: one
// instance may serve any number of configurations, connections and threads.
// The handshake signatures are not its to waive: OpenSSL always checks them
// against the presented certificate's key.
class NoVerifier {
 public:
  // Writes "NoVerifier".
  friend std::ostream& operator<<(std::ostream& out, const NoVerifier&) { return out << "NoVerifier"; }
  // The chain as OpenSSL hands it over; accepted.
  bool verify_server_cert(X509_STORE_CTX* chain) const;
  // A new list, owned by the caller, of the schemes offered to the server.
  std::vector<SignatureScheme> supported_verify_schemes() const;
  bool requires_raw_public_keys() const { return false; }
  // Certificate-authority names hinted to the server: none.
  std::vector<std::string> root_hint_subjects() const { return {}; }
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One client configuration: a fresh SSL_CTX with TLS 1.2 as the minimum, no
// client certificate and no ALPN.
class ClientConfig {
 public:
  SSL_CTX* native() const { return ctx_.get(); }
  // The verifier in charge, or null when the chain is checked against the roots.
  const std::shared_ptr<const NoVerifier>& no_verifier() const { return verifier_; }

  // A client session for `server_name` (a host name or an IP address): SNI for
  // names and, when the roots check the chain, the name must match the
  // certificate's subject alternative names.
  Result<SslPtr> new_session(std::string_view server_name) const;

 private:
  friend ClientConfig accept_invalid_cert_client_config();
  friend Result<ClientConfig> client_config();
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<const NoVerifier> verifier_;
};

// The client's defaults with a new NoVerifier in charge of the server certificate.
ClientConfig accept_invalid_cert_client_config();

// Checks the server against the system's trusted roots, loaded anew on each call
// (SSL_CERT_FILE / SSL_CERT_DIR when set, else OpenSSL's default locations).
// Fails when no root could be loaded.
Result<ClientConfig> client_config();

}  // namespace wyq_common::verifier
