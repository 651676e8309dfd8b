#pragma once

// The byte transports under a framed stream. Each layer (TCP, TLS, proxy tunnel,
// reliable UDP) is one class behind this interface and may wrap another one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <optional>
#include <system_error>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/socket_address.h"

namespace wyq_common {

template <typename T>
using IoResult = std::expected<T, std::error_code>;

using Bytes = std::vector<uint8_t>;
using TcpEndpoint = asio::ip::tcp::endpoint;

// One received item: nullopt is the end of the stream; otherwise a frame or an I/O error.
using NextItem = std::optional<std::expected<Bytes, IoError>>;

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;

  // Reads at least one byte when any can come; 0 means the transport has ended.
  virtual asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buffer) = 0;
  // Writes some of `data`; 0 bytes written without an error means the transport
  // accepts nothing more.
  virtual asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> data) = 0;
  // Pushes buffered bytes of this layer (and the layers below) onto the wire.
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Ends the sending direction; errors are of no interest at that point.
  virtual asio::awaitable<void> shutdown() = 0;
  virtual asio::any_io_executor get_executor() = 0;
};

// A connected TCP socket as a byte transport.
class TcpTransport final : public ByteTransport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buffer) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<void> shutdown() override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Writes all of `data`; a layer that accepts zero bytes gives std::errc::io_error
// with the caller deciding the text.
asio::awaitable<IoResult<void>> write_all(ByteTransport& transport, std::span<const uint8_t> data);

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);
SocketAddr to_socket_addr(const asio::ip::tcp::endpoint& ep);

}  // namespace wyq_common
