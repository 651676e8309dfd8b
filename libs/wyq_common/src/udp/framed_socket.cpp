#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "wyq_common/log.h"
#include "text/strings.h"
#include "wyq_common/udp/udp.h"

namespace wyq_common::udp {

namespace {

constexpr std::string_view kLogTarget = "wyq_common::udp";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kSendBuffer = 8192;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

template <typename Protocol>
asio::awaitable<Result<typename Protocol::endpoint>> resolve_first(std::string_view text) {
  const auto parts = split_host_port(text);
  if (!parts) co_return make_error(fmt::format("invalid socket address: {}", text));
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(parts->first, parts->second, kTuple);
  if (ec) co_return make_error(ec.message());
  if (results.empty()) co_return make_error("could not resolve to any address");
  co_return results.begin()->endpoint();
}

void put_port(Bytes& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

void put_address(Bytes& out, const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Reads exactly out.size() bytes of a proxy reply.
asio::awaitable<Result<void>> read_reply(asio::ip::tcp::socket& s, std::span<uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), kTuple);
  if (ec) co_return make_error(fmt::format("socks5 proxy: {}", ec.message()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_request(asio::ip::tcp::socket& s, const Bytes& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  if (ec) co_return make_error(fmt::format("socks5 proxy: {}", ec.message()));
  co_return Result<void>{};
}

// RFC 1928 and 1929 on the control connection; gives the relay address.
asio::awaitable<Result<asio::ip::udp::endpoint>> associate(asio::ip::tcp::socket& control,
                                                         const asio::ip::udp::endpoint& local,
                                                         const std::string& username, const std::string& password) {
  const bool auth = !text::trim(username).empty();
  if (auth && (username.size() > 255 || password.size() > 255))
    co_return make_error("socks5 proxy: user name or password longer than 255 bytes");
  const Bytes greeting{5, 1, static_cast<uint8_t>(auth ? 2 : 0)};
  if (auto r = co_await write_request(control, greeting); !r) co_return std::unexpected(r.error());
  std::array<uint8_t, 2> choice{};
  if (auto r = co_await read_reply(control, choice); !r) co_return std::unexpected(r.error());
  if (choice[0] != 5) co_return make_error("socks5 proxy: not a SOCKS5 reply");
  if (choice[1] != (auth ? 2 : 0)) co_return make_error("socks5 proxy: no acceptable authentication method");
  if (auth) {
    Bytes req{1, static_cast<uint8_t>(username.size())};
    req.insert(req.end(), username.begin(), username.end());
    req.push_back(static_cast<uint8_t>(password.size()));
    req.insert(req.end(), password.begin(), password.end());
    auto sent = co_await write_request(control, req);
    std::fill(req.begin(), req.end(), 0);
    if (!sent) co_return std::unexpected(sent.error());
    std::array<uint8_t, 2> status{};
    if (auto r = co_await read_reply(control, status); !r) co_return std::unexpected(r.error());
    if (status[1] != 0) co_return make_error("socks5 proxy: authentication refused");
  }
  // UDP ASSOCIATE with the address our datagrams will come from.
  Bytes req{5, 3, 0, static_cast<uint8_t>(local.address().is_v4() ? 1 : 4)};
  put_address(req, local.address());
  put_port(req, local.port());
  if (auto r = co_await write_request(control, req); !r) co_return std::unexpected(r.error());
  std::array<uint8_t, 4> head{};
  if (auto r = co_await read_reply(control, head); !r) co_return std::unexpected(r.error());
  if (head[0] != 5) co_return make_error("socks5 proxy: not a SOCKS5 reply");
  if (head[1] != 0) co_return make_error(fmt::format("socks5 proxy: UDP associate refused (reply {})", head[1]));
  asio::ip::address ip;
  if (head[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    if (auto r = co_await read_reply(control, b); !r) co_return std::unexpected(r.error());
    ip = asio::ip::address_v4(b);
  } else if (head[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    if (auto r = co_await read_reply(control, b); !r) co_return std::unexpected(r.error());
    ip = asio::ip::address_v6(b);
  } else {
    co_return make_error("socks5 proxy: relay address is not an IP address");
  }
  std::array<uint8_t, 2> port{};
  if (auto r = co_await read_reply(control, port); !r) co_return std::unexpected(r.error());
  // An unspecified relay address means the proxy's own address.
  if (ip.is_unspecified()) ip = control.remote_endpoint().address();
  co_return asio::ip::udp::endpoint(ip, static_cast<uint16_t>(port[0] << 8 | port[1]));
}

}  // namespace

std::string TargetAddr::to_string() const {
  if (const auto* ep = endpoint()) {
    if (ep->address().is_v6()) return fmt::format("[{}]:{}", ep->address().to_string(), ep->port());
    return fmt::format("{}:{}", ep->address().to_string(), ep->port());
  }
  const auto& n = std::get<Name>(value);
  return fmt::format("{}:{}", n.host, n.port);
}

std::optional<Bytes> socks5_udp_header(const TargetAddr& target) {
  Bytes out{0, 0, 0};
  if (const auto* ep = target.endpoint()) {
    out.push_back(ep->address().is_v4() ? 1 : 4);
    put_address(out, ep->address());
    put_port(out, ep->port());
    return out;
  }
  const auto& n = std::get<TargetAddr::Name>(target.value);
  if (n.host.size() > 255) return std::nullopt;
  out.push_back(3);
  out.push_back(static_cast<uint8_t>(n.host.size()));
  out.insert(out.end(), n.host.begin(), n.host.end());
  put_port(out, n.port);
  return out;
}

std::optional<Socks5Datagram> parse_socks5_udp(std::span<const uint8_t> d) {
  // RSV must be zero; fragments are never reassembled.
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  size_t pos = 4;
  TargetAddr source;
  auto port_at = [&](size_t p) { return static_cast<uint16_t>(d[p] << 8 | d[p + 1]); };
  switch (d[3]) {
    case 1: {
      if (d.size() < pos + 4 + 2) return std::nullopt;
      asio::ip::address_v4::bytes_type b;
      std::copy_n(d.begin() + 4, 4, b.begin());
      source = TargetAddr::ip({asio::ip::address_v4(b), port_at(pos + 4)});
      pos += 6;
      break;
    }
    case 4: {
      if (d.size() < pos + 16 + 2) return std::nullopt;
      asio::ip::address_v6::bytes_type b;
      std::copy_n(d.begin() + 4, 16, b.begin());
      source = TargetAddr::ip({asio::ip::address_v6(b), port_at(pos + 16)});
      pos += 18;
      break;
    }
    case 3: {
      if (d.size() < pos + 1) return std::nullopt;
      const size_t len = d[pos];
      if (d.size() < pos + 1 + len + 2) return std::nullopt;
      source = TargetAddr::name(std::string(d.begin() + 5, d.begin() + 5 + static_cast<std::ptrdiff_t>(len)),
                                port_at(pos + 1 + len));
      pos += 1 + len + 2;
      break;
    }
    default: return std::nullopt;
  }
  return Socks5Datagram{std::move(source), d.subspan(pos)};
}

FramedSocket::FramedSocket(std::variant<Direct, ProxySocks> form) : form_(std::move(form)) {
  recv_buf_.resize(kReceiveBuffer);
  send_buf_.reserve(kSendBuffer);
}

asio::ip::udp::socket& FramedSocket::socket() {
  if (auto* d = std::get_if<Direct>(&form_)) return *d->socket;
  return *std::get<ProxySocks>(form_).socket;
}

asio::ip::udp::endpoint FramedSocket::local_addr() const {
  std::error_code ec;
  const auto& s = std::holds_alternative<Direct>(form_) ? *std::get<Direct>(form_).socket
                                                         : *std::get<ProxySocks>(form_).socket;
  return s.local_endpoint(ec);
}

std::optional<asio::ip::udp::endpoint> FramedSocket::relay_addr() const {
  if (const auto* p = std::get_if<ProxySocks>(&form_)) return p->relay;
  return std::nullopt;
}

asio::awaitable<Result<FramedSocket>> FramedSocket::bind(std::string local, bool reuse, size_t receive_buffer) {
  auto ep = co_await resolve_first<asio::ip::udp>(local);
  if (!ep) co_return std::unexpected(ep.error());
  co_return co_await bind(*ep, reuse, receive_buffer);
}

asio::awaitable<Result<FramedSocket>> FramedSocket::bind(asio::ip::udp::endpoint local, bool reuse,
                                                         size_t receive_buffer) {
  const int family = local.address().is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EINVAL) {
    fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fd);
      co_return make_error(system_text(err));
    }
  }
  if (fd < 0) co_return make_error(system_text(errno));
  auto fail = [fd](int err) {
    ::close(fd);
    return make_error(system_text(err));
  };
  const int one = 1;
  if (reuse) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) co_return fail(errno);
  if (receive_buffer != 0) {
    const int size = static_cast<int>(std::min<size_t>(receive_buffer, 0x7fffffff));
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    int size = 0;
    socklen_t len = sizeof size;
    const std::string local_text = TargetAddr::ip(local).to_string();
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) {
      WLOG_DEBUG("Receive buf size of udp {}: {}", local_text, size);
    } else {
      WLOG_DEBUG("Receive buf size of udp {}: {}", local_text, system_text(errno));
    }
  }
  if (family == AF_INET6 && local.address().is_unspecified() && local.port() != 0) {
    const int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) co_return fail(errno);
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  auto socket = std::make_unique<asio::ip::udp::socket>(ex);
  socket->assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) co_return fail(ec.value());
  co_return FramedSocket(Direct{std::move(socket)});
}

asio::awaitable<Result<FramedSocket>> FramedSocket::new_proxy(std::string proxy, std::string local,
                                                              std::string username, std::string password,
                                                              uint64_t timeout_ms) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto work = [&]() -> asio::awaitable<Result<FramedSocket>> {
    auto proxy_ep = co_await resolve_first<asio::ip::tcp>(proxy);
    if (!proxy_ep) co_return std::unexpected(proxy_ep.error());
    auto control = std::make_unique<asio::ip::tcp::socket>(ex);
    auto [ec] = co_await control->async_connect(*proxy_ep, kTuple);
    if (ec) co_return make_error(fmt::format("socks5 proxy: {}", ec.message()));
    auto bound = co_await bind(local, false, 0);
    if (!bound) co_return std::unexpected(bound.error());
    auto udp_socket = std::move(std::get<Direct>(bound->form_).socket);
    auto local_ep = udp_socket->local_endpoint();
    auto relay = co_await associate(*control, local_ep, username, password);
    if (!relay) co_return std::unexpected(relay.error());
    WLOG_INFO("Socks5 udp connected, local addr: {}, target addr: {}", TargetAddr::ip(local_ep).to_string(),
              TargetAddr::ip(*relay).to_string());
    co_return FramedSocket(ProxySocks{std::move(control), std::move(udp_socket), *relay});
  };
  asio::steady_timer timer(ex, std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, 1ULL << 40)));
  auto result = co_await (work() || timer.async_wait(kTuple));
  if (result.index() == 1) co_return make_error("deadline has elapsed");
  co_return std::move(std::get<0>(result));
}

asio::awaitable<Result<void>> FramedSocket::send_bytes(std::span<const uint8_t> payload, const TargetAddr& target) {
  asio::ip::udp::endpoint to;
  send_buf_.clear();
  if (auto* p = std::get_if<ProxySocks>(&form_)) {
    auto header = socks5_udp_header(target);
    if (!header) co_return make_error("host name too long for a SOCKS5 datagram");
    send_buf_ = std::move(*header);
    to = p->relay;
  } else {
    const auto* ep = target.endpoint();
    // Without a proxy the caller resolves first; a name here is a caller's fault.
    if (!ep) co_return make_error(fmt::format("cannot send to unresolved target {}", target.to_string()));
    to = *ep;
  }
  send_buf_.insert(send_buf_.end(), payload.begin(), payload.end());
  auto [ec, n] = co_await socket().async_send_to(asio::buffer(send_buf_), to, kTuple);
  const size_t expected = send_buf_.size();
  send_buf_.clear();
  if (ec) co_return make_error(ec.message());
  if (n != expected) co_return make_error("failed to write entire datagram to socket");
  co_return Result<void>{};
}

namespace {

asio::ip::udp::endpoint unmapped(const asio::ip::udp::endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), e.port()};
  return e;
}

}  // namespace

void FramedSocket::accept_only_from(const asio::ip::udp::endpoint& sender) {
  if (!std::holds_alternative<Direct>(form_)) return;
  only_from_ = unmapped(sender);
  std::error_code ec;
  socket().non_blocking(true, ec);
  // Connected, the kernel drops every other sender's datagram before it reaches us.
  socket().connect(sender, ec);
}

asio::awaitable<NextDatagram> FramedSocket::next_from_sender() {
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const size_t n = socket().receive_from(asio::buffer(recv_buf_), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await socket().async_wait(asio::ip::udp::socket::wait_read, kTuple);
      if (wait_ec == asio::error::bad_descriptor || wait_ec == asio::error::operation_aborted) co_return std::nullopt;
      if (wait_ec)
        co_return std::expected<Datagram, IoError>(std::unexpected(IoError{IoErrorKind::Other, wait_ec.message()}));
      continue;
    }
    if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) co_return std::nullopt;
    // A connected socket hears of an unreachable server; an unconnected one never did.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return std::expected<Datagram, IoError>(std::unexpected(IoError{IoErrorKind::Other, ec.message()}));
    if (unmapped(from) != *only_from_) continue;
    co_return Datagram{Bytes(recv_buf_.begin(), recv_buf_.begin() + static_cast<std::ptrdiff_t>(n)),
                       TargetAddr::ip(from)};
  }
}

asio::awaitable<NextDatagram> FramedSocket::next() {
  if (only_from_) co_return co_await next_from_sender();
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket().async_receive_from(asio::buffer(recv_buf_), from, kTuple);
    if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) co_return std::expected<Datagram, IoError>(std::unexpected(IoError{IoErrorKind::Other, ec.message()}));
    const std::span<const uint8_t> got(recv_buf_.data(), n);
    if (auto* p = std::get_if<ProxySocks>(&form_)) {
      // Only the relay speaks on this socket; anything else, or a malformed datagram, is skipped.
      if (from != p->relay) continue;
      auto parsed = parse_socks5_udp(got);
      if (!parsed) continue;
      co_return Datagram{Bytes(parsed->payload.begin(), parsed->payload.end()), std::move(parsed->source)};
    }
    co_return Datagram{Bytes(got.begin(), got.end()), TargetAddr::ip(from)};
  }
}

}  // namespace wyq_common::udp
