#include "wyq_common/tcp/bind.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wyq_common::tcp {

std::expected<asio::ip::tcp::socket, std::error_code> bind_tcp_socket(const asio::any_io_executor& ex,
                                                                      const asio::ip::tcp::endpoint& local) {
  const auto protocol = local.protocol();
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Best effort: a kernel without SO_REUSEPORT still gives a usable socket.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

}  // namespace wyq_common::tcp
