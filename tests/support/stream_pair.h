#pragma once

// Two ends of one loopback TCP connection, each framed, for tests of the session loops.

#include <memory>
#include <utility>

#include <asio.hpp>

#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace test {

inline std::pair<wyq_common::Stream, wyq_common::Stream> stream_pair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  auto wrap = [](asio::ip::tcp::socket s) {
    // As on the program's own connections: a small message behind another must not wait for an ack.
    s.set_option(asio::ip::tcp::no_delay(true));
    auto local = s.local_endpoint();
    return wyq_common::Stream(
        wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
  };
  return {wrap(std::move(a)), wrap(std::move(b))};
}

}  // namespace test
