#include "net_helpers/stun.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include <algorithm>
#include <optional>

namespace net_helpers::stun {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The address of a (XOR-)MAPPED-ADDRESS value; nothing when malformed.
std::optional<asio::ip::udp::endpoint> decode_address(std::span<const uint8_t> v, bool xored, const uint8_t* header) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = be16(v.data() + 2);
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return std::nullopt;
    std::array<uint8_t, 4> a{};
    for (size_t i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? header[4 + i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v4(a), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return std::nullopt;
    // The key is the magic cookie followed by the transaction id: header bytes 4 to 19.
    asio::ip::address_v6::bytes_type a{};
    for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? header[4 + i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v6(a), port);
  }
  return std::nullopt;
}

}  // namespace

TransactionId new_transaction_id() {
  TransactionId id{};
  randombytes_buf(id.data(), id.size());
  return id;
}

std::array<uint8_t, 20> binding_request(const TransactionId& id) {
  std::array<uint8_t, 20> r{};
  r[0] = kBindingRequest >> 8;
  r[1] = kBindingRequest & 0xff;
  // Length 0: no attributes.
  r[4] = 0x21;
  r[5] = 0x12;
  r[6] = 0xA4;
  r[7] = 0x42;
  std::copy(id.begin(), id.end(), r.begin() + 8);
  return r;
}

Parsed parse_binding_response(std::span<const uint8_t> d, const TransactionId& id) {
  Parsed out;
  if (d.size() < 20 || (d[0] & 0xC0) != 0) return out;
  if (be32(d.data() + 4) != kMagicCookie || !std::equal(id.begin(), id.end(), d.begin() + 8)) return out;
  const uint16_t type = be16(d.data());
  if (type != kBindingSuccess && type != kBindingError) return out;
  const size_t length = be16(d.data() + 2);
  out.verdict = Verdict::Failed;
  if (length % 4 != 0 || length != d.size() - 20) {
    out.error = "malformed STUN response";
    return out;
  }
  if (type == kBindingError) {
    out.error = "STUN server answered with an error response";
    return out;
  }
  std::optional<asio::ip::udp::endpoint> mapped, xor_mapped;
  bool malformed = false;
  size_t pos = 20;
  while (pos < d.size()) {
    if (d.size() - pos < 4) {
      malformed = true;
      break;
    }
    const uint16_t attr = be16(d.data() + pos);
    const size_t len = be16(d.data() + pos + 2);
    const size_t padded = (len + 3) & ~size_t{3};
    if (padded > d.size() - pos - 4) {
      malformed = true;
      break;
    }
    const auto value = d.subspan(pos + 4, len);
    if (attr == kAttrXorMappedAddress && !xor_mapped) {
      xor_mapped = decode_address(value, true, d.data());
      if (!xor_mapped) malformed = true;
    } else if (attr == kAttrMappedAddress && !mapped) {
      mapped = decode_address(value, false, d.data());
      if (!mapped) malformed = true;
    }
    pos += 4 + padded;
  }
  if (xor_mapped || (mapped && !malformed)) {
    out.verdict = Verdict::Mapped;
    out.mapped = xor_mapped ? *xor_mapped : *mapped;
    return out;
  }
  out.error = malformed ? "malformed STUN response" : "STUN response without a mapped address";
  return out;
}

asio::awaitable<wyq_common::Result<asio::ip::udp::endpoint>> binding_query(asio::ip::udp::socket& socket,
                                                                          asio::ip::udp::endpoint server,
                                                                          ClientTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  const auto id = new_transaction_id();
  const auto request = binding_request(id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::array<uint8_t, 1500> buf{};
  auto rto = timings.first_rto;
  for (int send = 1; send <= timings.max_sends; ++send) {
    std::error_code ec;
    co_await socket.async_send_to(asio::buffer(request), server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return wyq_common::make_error(ec.message());
    timer.expires_after(send == timings.max_sends ? timings.last_wait : rto);
    rto *= 2;
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code recv_ec, timer_ec;
      auto which = co_await (
          socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, recv_ec)) ||
          timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
      if (which.index() == 1) break;
      if (recv_ec) {
        if (recv_ec == asio::error::connection_refused) continue;  // an earlier ICMP error, keep waiting
        co_return wyq_common::make_error(recv_ec.message());
      }
      if (from != server) continue;
      const auto n = std::get<0>(which);
      const auto parsed = parse_binding_response(std::span<const uint8_t>(buf.data(), n), id);
      if (parsed.verdict == Verdict::Mapped) co_return parsed.mapped;
      if (parsed.verdict == Verdict::Failed) co_return wyq_common::make_error(parsed.error);
    }
  }
  co_return wyq_common::make_error("STUN request timed out");
}

}  // namespace net_helpers::stun
