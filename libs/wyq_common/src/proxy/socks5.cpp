// The SOCKS5 client exchange (RFC 1928) with user-name and password
// authentication (RFC 1929).

#include <fmt/format.h>

#include "wyq_common/proxy/proxy.h"

namespace wyq_common::proxy {
namespace {

asio::awaitable<Result<void>> read_exact(ByteTransport& stream, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = co_await stream.read_some(std::span(out + got, n - got));
    if (!r) co_return make_error(r.error().message());
    if (*r == 0) co_return make_error("Proxy server unreachable");
    got += *r;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send(ByteTransport& stream, const std::vector<uint8_t>& bytes) {
  auto r = co_await write_all(stream, bytes);
  if (!r) co_return make_error(r.error() == std::errc::io_error ? "failed to write whole buffer" : r.error().message());
  auto f = co_await stream.flush();
  if (!f) co_return make_error(f.error().message());
  co_return Result<void>{};
}

std::string_view reply_text(uint8_t code) {
  switch (code) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Unknown error";
  }
}

}  // namespace

asio::awaitable<Result<void>> socks5_connect(ByteTransport& stream, const ProxyTarget& target,
                                             const std::optional<ProxyAuth>& auth) {
  if (auth) {
    if (auth->user_name.empty() || auth->user_name.size() > 255) {
      co_return make_error("Invalid auth values: username length should between 1 to 255");
    }
    if (auth->password.empty() || auth->password.size() > 255) {
      co_return make_error("Invalid auth values: password length should between 1 to 255");
    }
  }
  std::vector<uint8_t> greeting = auth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
  if (auto r = co_await send(stream, greeting); !r) co_return r;

  uint8_t choice[2];
  if (auto r = co_await read_exact(stream, choice, 2); !r) co_return r;
  if (choice[0] != 5) co_return make_error("Invalid response version");
  if (choice[1] == 0xFF) co_return make_error("No acceptable auth methods");
  if (choice[1] == 2) {
    // A proxy that picks the password method it was not offered gets nothing to check.
    if (!auth) co_return make_error("Authorization required");
    std::vector<uint8_t> sub{1, static_cast<uint8_t>(auth->user_name.size())};
    sub.insert(sub.end(), auth->user_name.begin(), auth->user_name.end());
    sub.push_back(static_cast<uint8_t>(auth->password.size()));
    sub.insert(sub.end(), auth->password.begin(), auth->password.end());
    auto sent = co_await send(stream, sub);
    std::fill(sub.begin(), sub.end(), 0);
    if (!sent) co_return sent;
    uint8_t status[2];
    if (auto r = co_await read_exact(stream, status, 2); !r) co_return r;
    if (status[0] != 1) co_return make_error("Invalid response version");
    if (status[1] != 0) co_return make_error(fmt::format("Password auth failure, code: {}", status[1]));
  } else if (choice[1] != 0) {
    co_return make_error("Unknown auth method");
  }

  std::vector<uint8_t> request{5, 1, 0};
  uint16_t port = 0;
  if (const auto* d = std::get_if<ProxyTarget::Domain>(&target.value)) {
    if (d->name.size() > 255) co_return make_error("Target address is invalid: overlong domain");
    request.push_back(3);
    request.push_back(static_cast<uint8_t>(d->name.size()));
    request.insert(request.end(), d->name.begin(), d->name.end());
    port = d->port;
  } else {
    const auto& ep = std::get<asio::ip::tcp::endpoint>(target.value);
    if (ep.address().is_v4()) {
      request.push_back(1);
      auto b = ep.address().to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    } else {
      request.push_back(4);
      auto b = ep.address().to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    }
    port = ep.port();
  }
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xFF));
  if (auto r = co_await send(stream, request); !r) co_return r;

  uint8_t head[4];
  if (auto r = co_await read_exact(stream, head, 4); !r) co_return r;
  if (head[0] != 5) co_return make_error("Invalid response version");
  if (head[1] != 0) co_return make_error(std::string(reply_text(head[1])));
  if (head[2] != 0) co_return make_error("Invalid reserved byte");
  size_t rest = 0;
  uint8_t len = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      if (auto r = co_await read_exact(stream, &len, 1); !r) co_return r;
      rest = size_t{len} + 2;
      break;
    default: co_return make_error("Unknown address type");
  }
  uint8_t bound[258];
  if (auto r = co_await read_exact(stream, bound, rest); !r) co_return r;
  co_return Result<void>{};
}

}  // namespace wyq_common::proxy
