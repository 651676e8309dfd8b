#include "wyq_common/tcp/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <cerrno>
#include <vector>

#include "wyq_common/socket_addr.h"
#include "wyq_common/tcp/bind.h"

namespace wyq_common::tcp {

using asio::ip::tcp;

namespace {

std::unexpected<Error> io_error(const std::error_code& ec) { return make_error(ec.message()); }

Result<tcp::acceptor> listen_reusing(const asio::any_io_executor& ex, const tcp::endpoint& local) {
  auto bound = bind_tcp_socket(ex, local);
  if (!bound) return io_error(bound.error());
  // The socket closes with `bound` on every failure below.
  if (::listen(bound->native_handle(), kListenBacklog) != 0) return io_error({errno, std::system_category()});
  const auto protocol = local.protocol();
  std::error_code ec;
  const auto fd = bound->release(ec);
  if (ec) return io_error(ec);
  tcp::acceptor acceptor(ex);
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return io_error(ec);
  }
  return acceptor;
}

// The runtime's ordinary listener (address reuse as for any server socket).
Result<tcp::acceptor> listen_plain(const asio::any_io_executor& ex, const tcp::endpoint& local) {
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec);
  return acceptor;
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& ex, const std::vector<tcp::endpoint>& addrs, bool reuse) {
  if (addrs.empty()) return make_error("could not resolve to any address");
  if (reuse) return listen_reusing(ex, addrs.front());
  Result<tcp::acceptor> last = make_error("could not resolve to any address");
  for (const auto& ep : addrs) {
    last = listen_plain(ex, ep);
    if (last) break;
  }
  return last;
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> new_listener(std::string address, bool reuse) {
  auto addrs = co_await socket_client::lookup_host(std::move(address));
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return listen_on(co_await asio::this_coro::executor, *addrs, reuse);
}

asio::awaitable<Result<tcp::acceptor>> new_listener(tcp::endpoint address, bool reuse) {
  const std::vector<tcp::endpoint> one(1, address);
  co_return listen_on(co_await asio::this_coro::executor, one, reuse);
}

asio::awaitable<Result<tcp::acceptor>> listen_reuse(std::string address) {
  co_return co_await new_listener(std::move(address), true);
}

}  // namespace wyq_common::tcp
