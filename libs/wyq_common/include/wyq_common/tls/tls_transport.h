#pragma once

// TLS on top of any byte transport (a TCP socket or a proxy tunnel): OpenSSL
// runs on memory buffers and this class moves the records to and from the
// transport below.

#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/verifier/verifier.h"

namespace wyq_common::tls {

class TlsTransport final : public ByteTransport {
 public:
  // `ssl` is a fresh client session (server name and checks already set).
  TlsTransport(std::unique_ptr<ByteTransport> inner, verifier::SslPtr ssl);
  ~TlsTransport() override;

  // The client handshake; the error names OpenSSL's reason and, when the chain
  // was refused, the certificate check's verdict.
  asio::awaitable<Result<void>> handshake();

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buffer) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<void> shutdown() override;
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  // Moves what OpenSSL wrote into the memory buffer onto the transport below.
  asio::awaitable<IoResult<void>> push_out();
  // Feeds the next bytes from below into OpenSSL; 0 is the end of the transport.
  asio::awaitable<IoResult<size_t>> pull_in();
  std::string failure_text(int ssl_error) const;

  std::unique_ptr<ByteTransport> inner_;
  verifier::SslPtr ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::vector<uint8_t> out_pending_;
  std::vector<uint8_t> in_buf_;
  bool eof_ = false;
};

// A client session of the OpenSSL back end: the library's default roots, TLS 1.2
// at least, server name indication for names, the host name (or address) checked
// against the certificate unless `accept_invalid_certs`, when checks are off.
Result<verifier::SslPtr> openssl_session(std::string_view server_name, bool accept_invalid_certs);

// Every connection made without certificate checks says so, naming the host.
void warn_unverified(std::string_view host);

// Runs the handshake of `session` over `inner`; the TLS transport on success.
asio::awaitable<Result<std::unique_ptr<TlsTransport>>> tls_connect(std::unique_ptr<ByteTransport> inner,
                                                                   verifier::SslPtr session);

// A URL host as a TLS server name: an IPv6 literal loses its brackets.
std::string server_name_of_host(std::string_view host);

}  // namespace wyq_common::tls
