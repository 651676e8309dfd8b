#pragma once

// The rendezvous client's UDP socket: one encoded message per datagram, sent
// directly or through a SOCKS5 UDP association (RFC 1928 section 7 header).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::udp {

using Bytes = std::vector<uint8_t>;

// Where a datagram goes, or where it came from.
struct TargetAddr {
  struct Name {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Name&) const = default;
  };
  std::variant<asio::ip::udp::endpoint, Name> value;

  static TargetAddr ip(asio::ip::udp::endpoint ep) { return {ep}; }
  static TargetAddr name(std::string host, uint16_t port) { return {Name{std::move(host), port}}; }
  const asio::ip::udp::endpoint* endpoint() const { return std::get_if<asio::ip::udp::endpoint>(&value); }
  std::string to_string() const;
  bool operator==(const TargetAddr&) const = default;
};

// The RFC 1928 UDP request header for `target`; nothing for a host name over 255 bytes.
std::optional<Bytes> socks5_udp_header(const TargetAddr& target);
struct Socks5Datagram {
  TargetAddr source;
  std::span<const uint8_t> payload;
};
// Splits a datagram from the relay; nothing when it is malformed or fragmented.
std::optional<Socks5Datagram> parse_socks5_udp(std::span<const uint8_t> datagram);

struct Datagram {
  Bytes payload;
  TargetAddr source;
};
// Nothing once the socket is closed; otherwise a datagram or the receive error.
using NextDatagram = std::optional<std::expected<Datagram, IoError>>;

class FramedSocket {
 public:
  struct Direct {
    std::unique_ptr<asio::ip::udp::socket> socket;
  };
  struct ProxySocks {
    std::unique_ptr<asio::ip::tcp::socket> control;  // the association lives as long as this
    std::unique_ptr<asio::ip::udp::socket> socket;
    asio::ip::udp::endpoint relay;
  };

  // `local`: "host:port" (resolved, first result), or a socket address. `reuse` sets
  // SO_REUSEPORT and SO_REUSEADDR; `receive_buffer` 0 keeps the system's SO_RCVBUF.
  static asio::awaitable<Result<FramedSocket>> bind(std::string local, bool reuse, size_t receive_buffer);
  static asio::awaitable<Result<FramedSocket>> bind(asio::ip::udp::endpoint local, bool reuse, size_t receive_buffer);
  // A UDP association through the SOCKS5 proxy at `proxy` ("host:port"); user name
  // and password authentication (RFC 1929) when the trimmed user name is not empty.
  static asio::awaitable<Result<FramedSocket>> new_proxy(std::string proxy, std::string local, std::string username,
                                                         std::string password, uint64_t timeout_ms);

  // Encodes a schema message into a buffer of exactly its size and sends it as one datagram.
  template <typename Message>
  asio::awaitable<Result<void>> send(const Message& message, const TargetAddr& target) {
    Bytes bytes(message.compute_size());
    if (!bytes.empty()) message.write_to(bytes.data());
    co_return co_await send_bytes(bytes, target);
  }
  asio::awaitable<Result<void>> send_bytes(std::span<const uint8_t> payload, const TargetAddr& target);
  asio::awaitable<NextDatagram> next();
  // From now on next() hands over only datagrams from `sender` (an IPv4-mapped
  // address counts as its IPv4 form): the socket is connected to it, so that the
  // system drops the others before they are read, and a flood of them costs this
  // process nothing. The direct form only; through a proxy only the relay speaks.
  void accept_only_from(const asio::ip::udp::endpoint& sender);

  bool is_proxy() const { return std::holds_alternative<ProxySocks>(form_); }
  asio::ip::udp::endpoint local_addr() const;
  // The relay address of the proxy form.
  std::optional<asio::ip::udp::endpoint> relay_addr() const;

 private:
  explicit FramedSocket(std::variant<Direct, ProxySocks> form);
  asio::ip::udp::socket& socket();

  asio::awaitable<NextDatagram> next_from_sender();

  std::variant<Direct, ProxySocks> form_;
  std::optional<asio::ip::udp::endpoint> only_from_;
  Bytes recv_buf_;
  Bytes send_buf_;
};

}  // namespace wyq_common::udp
