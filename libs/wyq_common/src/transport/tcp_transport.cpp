#include "wyq_common/transport/transport.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace wyq_common {

asio::awaitable<IoResult<size_t>> TcpTransport::read_some(std::span<uint8_t> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<IoResult<size_t>> TcpTransport::write_some(std::span<const uint8_t> data) {
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<IoResult<void>> TcpTransport::flush() { co_return IoResult<void>{}; }

asio::awaitable<void> TcpTransport::shutdown() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

asio::awaitable<IoResult<void>> write_all(ByteTransport& transport, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await transport.write_some(data);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(std::make_error_code(std::errc::io_error));
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (addr.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
    return {asio::ip::address_v6(b, addr.scope_id), addr.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::copy(addr.ip.begin(), addr.ip.begin() + 4, b.begin());
  return {asio::ip::address_v4(b), addr.port};
}

SocketAddr to_socket_addr(const asio::ip::tcp::endpoint& ep) {
  SocketAddr out;
  out.port = ep.port();
  if (ep.address().is_v6()) {
    const auto v6 = ep.address().to_v6();
    const auto b = v6.to_bytes();
    out.v6 = true;
    std::copy(b.begin(), b.end(), out.ip.begin());
    out.scope_id = v6.scope_id();
  } else {
    const auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  }
  return out;
}

}  // namespace wyq_common
