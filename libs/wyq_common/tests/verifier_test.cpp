// The verifiers over in-memory TLS handshakes against a test CA made here.

#include <gmock/gmock.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sstream>

#include "temp_home.h"
#include "wyq_common/log.h"
#include "wyq_common/tls/tls.h"
#include "wyq_common/verifier/verifier.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::verifier;
namespace fs = std::filesystem;

struct Key {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(p); }
};

struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` signed by `issuer_key` (self-signed when issuer is null).
void make_cert(Cert& cert, const Key& key, const char* cn, const Cert* issuer, const Key& issuer_key,
               const char* san, long not_after_days = 30, bool is_ca = false) {
  static long serial = 1;
  X509* x = cert.x;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after_days * 86400);
  X509_set_pubkey(x, key.p);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x) : name);
  X509* iss = issuer ? issuer->x : x;
  if (is_ca) {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
  }
  if (san) add_ext(x, iss, NID_subject_alt_name, san);
  ASSERT_GT(X509_sign(x, issuer_key.p, EVP_sha256()), 0);
}

std::string drain(BIO* b) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(b, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Flips the last byte of the ServerKeyExchange (its signature) in a server flight.
bool tamper_key_exchange(std::string& flight) {
  for (size_t r = 0; r + 5 <= flight.size();) {
    size_t len = static_cast<uint8_t>(flight[r + 3]) << 8 | static_cast<uint8_t>(flight[r + 4]);
    if (flight[r] == 22) {
      for (size_t m = r + 5; m + 4 <= r + 5 + len;) {
        size_t mlen = static_cast<uint8_t>(flight[m + 1]) << 16 | static_cast<uint8_t>(flight[m + 2]) << 8 |
                      static_cast<uint8_t>(flight[m + 3]);
        if (flight[m] == 12) {
          flight[m + 4 + mlen - 1] ^= 0x01;
          return true;
        }
        m += 4 + mlen;
      }
    }
    r += 5 + len;
  }
  return false;
}

struct Server {
  const Cert* cert;
  const Key* key;
  bool tls12_only = false;
  bool tamper = false;
  std::vector<uint16_t>* offered_sigalgs = nullptr;  // what the client hello offered
};

// Runs a whole handshake in memory; true when the client completed it.
bool handshake(const ClientConfig& config, const std::string& server_name, const Server& server,
               bool* tampered = nullptr) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, server.cert->x);
  SSL_CTX_use_PrivateKey(sctx, server.key->p);
  if (server.tls12_only) SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION);
  auto client = config.new_session(server_name);
  EXPECT_TRUE(client);
  if (!client) return false;
  SSL* c = client->get();
  SSL* s = SSL_new(sctx);
  BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
  BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
  SSL_set_bio(c, c_in, c_out);
  SSL_set_bio(s, s_in, s_out);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool client_done = false, server_done = false, failed = false;
  for (int i = 0; i < 20 && !failed && !(client_done && server_done); ++i) {
    if (!client_done) {
      int rc = SSL_do_handshake(c);
      if (rc == 1) client_done = true;
      else if (int e = SSL_get_error(c, rc); e != SSL_ERROR_WANT_READ) failed = true;
    }
    std::string to_server = drain(c_out);
    BIO_write(s_in, to_server.data(), static_cast<int>(to_server.size()));
    if (!server_done) {
      int rc = SSL_do_handshake(s);
      if (rc == 1) server_done = true;
      else if (int e = SSL_get_error(s, rc); e != SSL_ERROR_WANT_READ) failed = true;
    }
    std::string to_client = drain(s_out);
    if (server.tamper && tamper_key_exchange(to_client) && tampered) *tampered = true;
    BIO_write(c_in, to_client.data(), static_cast<int>(to_client.size()));
  }
  if (server.offered_sigalgs) {
    int n = SSL_get_sigalgs(s, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      unsigned char hi = 0, lo = 0;
      SSL_get_sigalgs(s, i, nullptr, nullptr, nullptr, &lo, &hi);
      server.offered_sigalgs->push_back(static_cast<uint16_t>(hi << 8 | lo));
    }
  }
  ERR_clear_error();
  SSL_free(s);
  SSL_CTX_free(sctx);
  return client_done && !failed;
}

class Verifier : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    make_cert(ca, ca_key, "Test Root", nullptr, ca_key, nullptr, 30, true);
    make_cert(leaf, leaf_key, "leaf", &ca, ca_key, "DNS:localhost,IP:127.0.0.1");
    bundle = home() / "roots.pem";
    empty_dir = home() / "certs";
    fs::create_directories(empty_dir);
    write(bundle, ca.pem());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  }
  Key ca_key, leaf_key, other_key;
  Cert ca, leaf;
  fs::path bundle, empty_dir;
};

TEST_F(Verifier, RootCheckAcceptsOnlyTrustedChainsForTheRightName) {
  auto config = client_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->no_verifier(), nullptr);
  EXPECT_TRUE(handshake(*config, "localhost", {&leaf, &leaf_key}));
  EXPECT_TRUE(handshake(*config, "127.0.0.1", {&leaf, &leaf_key}));
  EXPECT_FALSE(handshake(*config, "other.example", {&leaf, &leaf_key}));

  Cert self, expired, cn_only;
  make_cert(self, other_key, "localhost", nullptr, other_key, "DNS:localhost");
  make_cert(expired, other_key, "x", &ca, ca_key, "DNS:localhost", -1);
  make_cert(cn_only, other_key, "localhost", &ca, ca_key, nullptr);
  EXPECT_FALSE(handshake(*config, "localhost", {&self, &other_key}));
  EXPECT_FALSE(handshake(*config, "localhost", {&expired, &other_key}));
  EXPECT_FALSE(handshake(*config, "localhost", {&cn_only, &other_key}));
  EXPECT_FALSE(config->new_session(""));
}

TEST_F(Verifier, RootsAreReadAnewAndBadEntriesAreLoggedAndSkipped) {
  Key k2;
  Cert ca2;
  make_cert(ca2, k2, "Second Root", nullptr, k2, nullptr, 30, true);
  write(empty_dir / "second.pem", ca2.pem());
  write(bundle, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" + ca.pem());
  log::Capture capture;
  auto config = client_config();
  ASSERT_TRUE(config) << config.error().message;
  auto warnings = capture.records();
  ASSERT_EQ(capture.count_containing("native root CA certificate loading errors: "), 1u);
  for (const auto& r : warnings) {
    if (r.message.starts_with("native root CA")) {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "wyq_common::verifier");
      EXPECT_THAT(r.message, ::testing::HasSubstr("roots.pem"));
    }
  }
  EXPECT_TRUE(handshake(*config, "localhost", {&leaf, &leaf_key}));
  Cert leaf2;
  make_cert(leaf2, other_key, "l2", &ca2, k2, "DNS:localhost");
  EXPECT_TRUE(handshake(*config, "localhost", {&leaf2, &other_key}));
}

TEST_F(Verifier, NoUsableRootIsAnError) {
  write(bundle, "no certificates here\n");
  auto config = client_config();
  EXPECT_FALSE(config);
  ::setenv("SSL_CERT_FILE", (home() / "missing.pem").c_str(), 1);
  log::Capture capture;
  EXPECT_FALSE(client_config());
  EXPECT_EQ(capture.count_containing("native root CA certificate loading errors: "), 1u);
}

TEST_F(Verifier, NoVerifierAcceptsAnyCertificate) {
  auto config = accept_invalid_cert_client_config();
  ASSERT_NE(config.no_verifier(), nullptr);
  Cert self, expired;
  make_cert(self, other_key, "whatever", nullptr, other_key, "DNS:elsewhere.example");
  make_cert(expired, other_key, "x", &ca, ca_key, nullptr, -10);
  for (bool tls12 : {false, true}) {
    EXPECT_TRUE(handshake(config, "localhost", {&self, &other_key, tls12})) << tls12;
    EXPECT_TRUE(handshake(config, "127.0.0.1", {&expired, &other_key, tls12})) << tls12;
    EXPECT_TRUE(handshake(config, "", {&leaf, &leaf_key, tls12})) << tls12;
  }
  // Each configuration gets its own verifier and its own context.
  auto second = accept_invalid_cert_client_config();
  EXPECT_NE(second.no_verifier(), config.no_verifier());
  EXPECT_NE(second.native(), config.native());
}

TEST_F(Verifier, HandshakeSignaturesAreStillChecked) {
  auto config = accept_invalid_cert_client_config();
  bool tampered = false;
  EXPECT_FALSE(handshake(config, "localhost", {&leaf, &leaf_key, true, true}, &tampered));
  EXPECT_TRUE(tampered);
}

TEST_F(Verifier, NoVerifierSchemesAreOfferedAsTheSecurityLevelAllows) {
  auto config = accept_invalid_cert_client_config();
  std::vector<uint16_t> offered;
  ASSERT_TRUE(handshake(config, "localhost", {&leaf, &leaf_key, false, false, &offered}));
  // The SHA-1 schemes are withheld by OpenSSL's security level; the rest go out in order.
  EXPECT_THAT(offered, ::testing::ElementsAre(0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804, 0x0805,
                                              0x0806, 0x0807, 0x0808));
}

TEST_F(Verifier, TlsBelow12IsRefused) {
  EXPECT_EQ(SSL_CTX_get_min_proto_version(accept_invalid_cert_client_config().native()), TLS1_2_VERSION);
  auto roots = client_config();
  ASSERT_TRUE(roots);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(roots->native()), TLS1_2_VERSION);
}

TEST(NoVerifierOps, DiagnosticTextAndSchemes) {
  NoVerifier v;
  std::ostringstream out;
  out << v;
  EXPECT_EQ(out.str(), "NoVerifier");
  std::vector<uint16_t> codes;
  for (auto s : v.supported_verify_schemes()) codes.push_back(static_cast<uint16_t>(s));
  EXPECT_THAT(codes, ::testing::ElementsAre(0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603,
                                            0x0804, 0x0805, 0x0806, 0x0807, 0x0808));
  auto first = v.supported_verify_schemes();
  auto again = v.supported_verify_schemes();
  EXPECT_NE(first.data(), again.data());
  EXPECT_EQ(first, again);
  EXPECT_TRUE(v.verify_server_cert(nullptr));
  EXPECT_FALSE(v.requires_raw_public_keys());
  EXPECT_TRUE(v.root_hint_subjects().empty());
  EXPECT_EQ(scheme_name(SignatureScheme::EcdsaNistp256Sha256), "ecdsa_secp256r1_sha256");
}

TEST(TlsTypeText, VariantNames) {
  using tls::TlsType;
  EXPECT_EQ(tls::to_string(TlsType::Plain), "Plain");
  EXPECT_EQ(tls::to_string(TlsType::OpenSsl), "OpenSsl");
  EXPECT_EQ(tls::to_string(TlsType::Builtin), "Builtin");
  EXPECT_EQ(static_cast<int>(TlsType::Builtin), 2);
}

}  // namespace
