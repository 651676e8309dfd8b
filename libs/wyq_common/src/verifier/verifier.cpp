// The two configurations of the primary TLS client: roots of the system, or
// NoVerifier for the insecure fall-back the user's option allows.

#include "wyq_common/verifier/verifier.h"
#include "platform/file_read.h"
#include "verifier/openssl_errors.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wyq_common/log.h"

namespace wyq_common::verifier {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::verifier";
namespace fs = std::filesystem;

constexpr SignatureScheme kNoVerifierSchemes[] = {
    SignatureScheme::RsaPkcs1Sha1,        SignatureScheme::EcdsaSha1,
    SignatureScheme::RsaPkcs1Sha256,      SignatureScheme::EcdsaNistp256Sha256,
    SignatureScheme::RsaPkcs1Sha384,      SignatureScheme::EcdsaNistp384Sha384,
    SignatureScheme::RsaPkcs1Sha512,      SignatureScheme::EcdsaNistp521Sha512,
    SignatureScheme::RsaPssRsaeSha256,    SignatureScheme::RsaPssRsaeSha384,
    SignatureScheme::RsaPssRsaeSha512,    SignatureScheme::Ed25519,
    SignatureScheme::Ed448,
};

std::string openssl_errors() {
  std::string out = tls::drain_openssl_errors();
  return out.empty() ? "unknown OpenSSL error" : out;
}

// Keeps the verifier alive as long as the SSL_CTX, which sessions may outlive the config by.
int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const NoVerifier>*>(ptr);
      });
  return index;
}

int no_verifier_callback(X509_STORE_CTX* chain, void* arg) {
  return static_cast<const NoVerifier*>(arg)->verify_server_cert(chain) ? 1 : 0;
}

std::shared_ptr<SSL_CTX> new_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Without a context nothing of TLS works; that is a broken installation, not a peer's fault.
  if (!ctx) throw std::bad_alloc();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

// A system bundle holds a few hundred certificates; far larger files are not bundles.
constexpr size_t kMaxCertificateFileSize = 64 * platform::kMiB;

// Adds every PEM certificate of `path` that parses; the others become errors.
size_t load_pem_file(X509_STORE* store, const fs::path& path, std::vector<std::string>& errors) {
  auto text = platform::read_regular_file(path, kMaxCertificateFileSize);
  if (!text) {
    errors.push_back(fmt::format("{}: cannot be read", path.string()));
    return 0;
  }
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  if (!bio) return 0;
  size_t added = 0;
  for (;;) {
    size_t pending = BIO_ctrl_pending(bio);
    if (pending == 0) break;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
      continue;
    }
    unsigned long e = ERR_peek_last_error();
    bool no_more = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (!no_more) errors.push_back(fmt::format("{}: {}", path.string(), openssl_errors()));
    ERR_clear_error();
    if (no_more || BIO_ctrl_pending(bio) >= pending) break;
  }
  BIO_free(bio);
  return added;
}

size_t load_dir(X509_STORE* store, const fs::path& dir, std::vector<std::string>& errors) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    errors.push_back(fmt::format("{}: {}", dir.string(), ec.message()));
    return 0;
  }
  size_t added = 0;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) added += load_pem_file(store, entry.path(), errors);
  }
  return added;
}

std::vector<std::string> split_paths(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Loads the system's roots into `store`; returns how many were added.
size_t load_native_roots(X509_STORE* store, std::vector<std::string>& errors) {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  size_t added = 0;
  if (file_env || dir_env) {
    if (file_env && *file_env) added += load_pem_file(store, file_env, errors);
    if (dir_env) {
      for (const auto& dir : split_paths(dir_env)) added += load_dir(store, dir, errors);
    }
    return added;
  }
  // The standard locations may be missing on a given system; only what exists counts.
  std::error_code ec;
  fs::path file = X509_get_default_cert_file();
  if (fs::exists(file, ec)) added += load_pem_file(store, file, errors);
  fs::path dir = X509_get_default_cert_dir();
  if (fs::is_directory(dir, ec)) added += load_dir(store, dir, errors);
  return added;
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::string_view scheme_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::RsaPkcs1Sha1: return "rsa_pkcs1_sha1";
    case SignatureScheme::EcdsaSha1: return "ecdsa_sha1";
    case SignatureScheme::RsaPkcs1Sha256: return "rsa_pkcs1_sha256";
    case SignatureScheme::EcdsaNistp256Sha256: return "ecdsa_secp256r1_sha256";
    case SignatureScheme::RsaPkcs1Sha384: return "rsa_pkcs1_sha384";
    case SignatureScheme::EcdsaNistp384Sha384: return "ecdsa_secp384r1_sha384";
    case SignatureScheme::RsaPkcs1Sha512: return "rsa_pkcs1_sha512";
    case SignatureScheme::EcdsaNistp521Sha512: return "ecdsa_secp521r1_sha512";
    case SignatureScheme::RsaPssRsaeSha256: return "rsa_pss_rsae_sha256";
    case SignatureScheme::RsaPssRsaeSha384: return "rsa_pss_rsae_sha384";
    case SignatureScheme::RsaPssRsaeSha512: return "rsa_pss_rsae_sha512";
    case SignatureScheme::Ed25519: return "ed25519";
    case SignatureScheme::Ed448: return "ed448";
  }
  return "unknown";
}

bool NoVerifier::verify_server_cert(X509_STORE_CTX*) const { return true; }

std::vector<SignatureScheme> NoVerifier::supported_verify_schemes() const {
  return {std::begin(kNoVerifierSchemes), std::end(kNoVerifierSchemes)};
}

ClientConfig accept_invalid_cert_client_config() {
  ClientConfig config;
  config.ctx_ = new_client_ctx();
  config.verifier_ = std::make_shared<const NoVerifier>();
  SSL_CTX* ctx = config.ctx_.get();
  SSL_CTX_set_ex_data(ctx, verifier_index(), new std::shared_ptr<const NoVerifier>(config.verifier_));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Replaces the whole chain check; OpenSSL still verifies the handshake signatures.
  SSL_CTX_set_cert_verify_callback(ctx, no_verifier_callback,
                                   const_cast<NoVerifier*>(config.verifier_.get()));
  std::vector<std::string_view> names;
  for (auto scheme : config.verifier_->supported_verify_schemes()) {
    // OpenSSL knows this one only by its older form.
    names.push_back(scheme == SignatureScheme::EcdsaSha1 ? "ECDSA+SHA1" : scheme_name(scheme));
  }
  // Schemes the library's security level forbids (the SHA-1 ones) are withheld by OpenSSL itself.
  if (SSL_CTX_set1_sigalgs_list(ctx, fmt::format("{}", fmt::join(names, ":")).c_str()) != 1) {
    WLOG_WARN("Signature schemes of the accepting TLS configuration not taken: {}", openssl_errors());
  }
  return config;
}

Result<ClientConfig> client_config() {
  ClientConfig config;
  config.ctx_ = new_client_ctx();
  X509_STORE* store = X509_STORE_new();
  if (!store) return make_error(fmt::format("cannot create a root store: {}", openssl_errors()));
  std::vector<std::string> errors;
  size_t added = load_native_roots(store, errors);
  if (!errors.empty()) WLOG_WARN("native root CA certificate loading errors: {}", errors);
  if (added == 0) {
    X509_STORE_free(store);
    return make_error("no trusted root certificate could be loaded; server certificates cannot be checked");
  }
  SSL_CTX_set_cert_store(config.ctx_.get(), store);
  SSL_CTX_set_verify(config.ctx_.get(), SSL_VERIFY_PEER, nullptr);
  return config;
}

Result<SslPtr> ClientConfig::new_session(std::string_view server_name) const {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return make_error(fmt::format("cannot create a TLS session: {}", openssl_errors()));
  std::string name(server_name);
  const bool ip = is_ip_literal(name);
  if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return make_error(fmt::format("bad TLS server name: {}", openssl_errors()));
  }
  if (!verifier_) {
    if (name.empty()) return make_error("a TLS server name is needed to check the server certificate");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Only the subject alternative names count, as in the web PKI.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    if (ok != 1) return make_error(fmt::format("bad TLS server name: {}", server_name));
  }
  return ssl;
}

}  // namespace wyq_common::verifier
