#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace test {

// A TCP port for a program that takes its port from an option or its command
// line, held from the moment it is picked: the socket stays bound (SO_REUSEADDR,
// never listening) while the object lives, so that neither another bind nor an
// outgoing connection of this machine takes the port before the program listens
// there. A program that binds with SO_REUSEADDR too (the server, tinyproxy,
// microsocks, danted) still can, since the holder does not listen; until it
// does, a connection to the port is refused.
class HeldTcpPort {
 public:
  HeldTcpPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  HeldTcpPort(HeldTcpPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, 0)) {}
  HeldTcpPort& operator=(HeldTcpPort&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      port_ = std::exchange(o.port_, 0);
    }
    return *this;
  }
  ~HeldTcpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test
