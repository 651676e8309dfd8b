#include "wyq_common/tls/tls_transport.h"
#include "verifier/openssl_errors.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "wyq_common/log.h"

namespace wyq_common::tls {
namespace {

constexpr size_t kChunk = 16 * 1024;

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::shared_ptr<SSL_CTX> openssl_ctx(bool accept_invalid_certs) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (accept_invalid_certs) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_default_verify_paths(raw);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

}  // namespace

std::string server_name_of_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

namespace {
constexpr std::string_view kLogTarget = "wyq_common::tls";
}  // namespace

void warn_unverified(std::string_view host) {
  WLOG_WARN("TLS connection to {} without certificate verification", host);
}

Result<verifier::SslPtr> openssl_session(std::string_view server_name, bool accept_invalid_certs) {
  if (accept_invalid_certs) warn_unverified(server_name);
  auto ctx = openssl_ctx(accept_invalid_certs);
  if (!ctx) return make_error(fmt::format("cannot create a TLS context: {}", drain_openssl_errors()));
  verifier::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return make_error(fmt::format("cannot create a TLS session: {}", drain_openssl_errors()));
  std::string name(server_name);
  const bool ip = is_ip_literal(name);
  if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return make_error(fmt::format("bad TLS server name: {}", drain_openssl_errors()));
  }
  if (!accept_invalid_certs) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    if (ok != 1) return make_error(fmt::format("bad TLS server name: {}", server_name));
  }
  return ssl;
}

TlsTransport::TlsTransport(std::unique_ptr<ByteTransport> inner, verifier::SslPtr ssl)
    : inner_(std::move(inner)), ssl_(std::move(ssl)), in_buf_(kChunk) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (!rbio_ || !wbio_) throw std::bad_alloc();
  // An empty input buffer means "more to come", not the end.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  SSL_set_connect_state(ssl_.get());
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsTransport::~TlsTransport() = default;

std::string TlsTransport::failure_text(int ssl_error) const {
  std::string errors = drain_openssl_errors();
  long verdict = SSL_get_verify_result(ssl_.get());
  std::string text;
  if (verdict != X509_V_OK) {
    text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verdict));
  } else if (!errors.empty()) {
    text = errors;
  } else if (ssl_error == SSL_ERROR_ZERO_RETURN || eof_) {
    text = "connection closed by the TLS peer";
  } else {
    text = fmt::format("TLS failure (code {})", ssl_error);
  }
  return text;
}

asio::awaitable<IoResult<void>> TlsTransport::push_out() {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending > 0) {
    size_t old = out_pending_.size();
    out_pending_.resize(old + pending);
    int n = BIO_read(wbio_, out_pending_.data() + old, static_cast<int>(pending));
    out_pending_.resize(old + static_cast<size_t>(std::max(n, 0)));
  }
  while (!out_pending_.empty()) {
    auto n = co_await inner_->write_some(out_pending_);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(std::make_error_code(std::errc::io_error));
    // Kept until written, so a cancelled write loses no record.
    out_pending_.erase(out_pending_.begin(), out_pending_.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<size_t>> TlsTransport::pull_in() {
  auto n = co_await inner_->read_some(in_buf_);
  if (!n) co_return n;
  if (*n == 0) {
    eof_ = true;
    co_return 0;
  }
  BIO_write(rbio_, in_buf_.data(), static_cast<int>(*n));
  co_return *n;
}

asio::awaitable<Result<void>> TlsTransport::handshake() {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    // Taken before any wait: OpenSSL's error queue belongs to the thread.
    std::string failure = rc == 1 || err == SSL_ERROR_WANT_READ ? std::string() : failure_text(err);
    auto sent = co_await push_out();
    if (!failure.empty()) co_return make_error(failure);
    if (!sent) co_return make_error(fmt::format("TLS handshake: {}", sent.error().message()));
    if (rc == 1) {
      sent = co_await inner_->flush();
      if (!sent) co_return make_error(fmt::format("TLS handshake: {}", sent.error().message()));
      co_return Result<void>{};
    }
    auto flushed = co_await inner_->flush();
    if (!flushed) co_return make_error(fmt::format("TLS handshake: {}", flushed.error().message()));
    auto got = co_await pull_in();
    if (!got) co_return make_error(fmt::format("TLS handshake: {}", got.error().message()));
    if (*got == 0) co_return make_error("TLS handshake: connection closed by the server");
  }
}

asio::awaitable<IoResult<size_t>> TlsTransport::read_some(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    // Reading may produce records to send (key updates, alerts).
    if (BIO_ctrl_pending(wbio_) > 0) {
      auto sent = co_await push_out();
      if (!sent) co_return std::unexpected(sent.error());
    }
    if (rc == 1) co_return got;
    if (err == SSL_ERROR_ZERO_RETURN) co_return 0;
    if (err != SSL_ERROR_WANT_READ) {
      drain_openssl_errors();
      co_return std::unexpected(std::make_error_code(std::errc::protocol_error));
    }
    if (eof_) co_return 0;
    auto n = co_await pull_in();
    if (!n) co_return std::unexpected(n.error());
    // A peer that closes without close_notify ends the stream all the same.
    if (*n == 0) co_return 0;
  }
}

asio::awaitable<IoResult<size_t>> TlsTransport::write_some(std::span<const uint8_t> data) {
  if (data.empty()) co_return 0;
  ERR_clear_error();
  size_t written = 0;
  int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
  if (rc != 1) {
    drain_openssl_errors();
    co_return std::unexpected(std::make_error_code(std::errc::protocol_error));
  }
  auto sent = co_await push_out();
  if (!sent) co_return std::unexpected(sent.error());
  co_return written;
}

asio::awaitable<IoResult<void>> TlsTransport::flush() {
  auto sent = co_await push_out();
  if (!sent) co_return sent;
  co_return co_await inner_->flush();
}

asio::awaitable<void> TlsTransport::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  drain_openssl_errors();
  (void)co_await push_out();
  (void)co_await inner_->flush();
  co_await inner_->shutdown();
}

asio::awaitable<Result<std::unique_ptr<TlsTransport>>> tls_connect(std::unique_ptr<ByteTransport> inner,
                                                                   verifier::SslPtr session) {
  auto tls = std::make_unique<TlsTransport>(std::move(inner), std::move(session));
  auto done = co_await tls->handshake();
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(tls);
}

}  // namespace wyq_common::tls
