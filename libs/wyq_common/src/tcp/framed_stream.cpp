#include <algorithm>
#include <utility>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "wyq_common/tcp/framed_stream.h"
#include "wyq_common/tcp/bind.h"
#include "wyq_common/tcp/connect_addresses.h"
#include "wyq_common/timeout.h"

namespace wyq_common::tcp {

namespace {

constexpr size_t kInitialBuffer = 8192;
constexpr size_t kFlushThreshold = 8192;

IoError framed_io_error(const std::error_code& ec) { return IoError{IoErrorKind::Other, ec.message()}; }

}  // namespace

FramedStream::FramedStream(std::unique_ptr<ByteTransport> transport, TcpEndpoint local_addr)
    : recv_buf_(kInitialBuffer), transport_(std::move(transport)), local_addr_(local_addr) {
  send_buf_.reserve(kInitialBuffer);
}

FramedStream::FramedStream(FramedStream&&) noexcept = default;
FramedStream& FramedStream::operator=(FramedStream&&) noexcept = default;
FramedStream::~FramedStream() = default;

void FramedStream::set_frame_budget(FrameBudget& budget) {
  budget_.use(budget);
  if (recv_buf_.size() > kInitialBuffer) (void)budget_.hold(recv_buf_.size());
}

void FramedStream::set_frame_budget(std::shared_ptr<FrameBudget> budget) {
  budget_.use(std::move(budget));
  if (recv_buf_.size() > kInitialBuffer) (void)budget_.hold(recv_buf_.size());
}

bool FramedStream::grow_receive_buffer() {
  size_t want = recv_buf_.size() * 2;
  // A frame of known length needs no more than its own size: 97 MiB, not 128.
  if (const auto* payload = std::get_if<bytes_codec::BytesCodec::Payload>(&codec_.state());
      payload && payload->length > recv_end_) {
    want = std::min(want, payload->length);
  }
  want = std::max(want, recv_end_ + 1);
  if (!budget_.hold(want)) return false;
  recv_buf_.resize(want);
  return true;
}

void FramedStream::shrink_receive_buffer() {
  if (budget_.held() == 0 || recv_end_ - recv_pos_ > kInitialBuffer) return;
  Bytes small(kInitialBuffer);
  std::copy(recv_buf_.begin() + static_cast<std::ptrdiff_t>(recv_pos_),
            recv_buf_.begin() + static_cast<std::ptrdiff_t>(recv_end_), small.begin());
  recv_end_ -= recv_pos_;
  recv_pos_ = 0;
  recv_buf_ = std::move(small);
  budget_.release();
}

void FramedStream::set_raw() {
  codec_.set_raw();
  cipher_.drop();  // Encrypt wipes its keys when destroyed
}

asio::awaitable<Result<void>> FramedStream::write_buffer() {
  size_t written = 0;
  Result<void> result;
  while (written < send_buf_.size()) {
    auto n = co_await transport_->write_some(std::span<const uint8_t>(send_buf_).subspan(written));
    if (!n) {
      result = make_error(n.error().message());
      break;
    }
    if (*n == 0) {
      result = make_error("failed to write frame to transport");
      break;
    }
    written += *n;
  }
  // What went out stays out; a failed stream is dropped by its owner anyway.
  send_buf_.erase(send_buf_.begin(), send_buf_.begin() + static_cast<std::ptrdiff_t>(written));
  co_return result;
}

asio::awaitable<Result<void>> FramedStream::send_now(Bytes frame) {
  if (send_buf_.size() >= kFlushThreshold) {
    if (auto r = co_await write_buffer(); !r) co_return r;
  }
  if (auto r = codec_.encode(std::move(frame), send_buf_); !r) co_return make_error(r.error().message);
  if (auto r = co_await write_buffer(); !r) co_return r;
  if (auto r = co_await transport_->flush(); !r) co_return make_error(r.error().message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> FramedStream::send_plain(Bytes frame) {
  if (send_timeout_ == 0) co_return co_await send_now(std::move(frame));
  co_return co_await timeout(send_timeout_, send_now(std::move(frame)));
}

asio::awaitable<Result<void>> FramedStream::send_bytes(Bytes frame) {
  frame = cipher_.seal(std::move(frame));
  co_return co_await send_plain(std::move(frame));
}

asio::awaitable<NextItem> FramedStream::next() {
  if (failed_) {
    failed_ = false;
    co_return std::nullopt;
  }
  for (;;) {
    if (may_hold_frame_) {
      const std::span<const uint8_t> pending(recv_buf_.data(), recv_end_);
      auto decoded = codec_.decode_at(pending, recv_pos_);
      if (!decoded) {
        failed_ = true;
        co_return std::unexpected(std::move(decoded.error()));
      }
      if (*decoded) {
        Bytes frame = std::move(**decoded);
        shrink_receive_buffer();
        if (auto r = cipher_.open(frame); !r) co_return std::unexpected(IoError{IoErrorKind::Other, r.error().message});
        co_return frame;
      }
      if (eof_) {
        may_hold_frame_ = false;
        const bool inside_frame = recv_pos_ < recv_end_ ||
                                  std::holds_alternative<bytes_codec::BytesCodec::Payload>(codec_.state());
        if (inside_frame) {
          recv_pos_ = recv_end_ = 0;
          failed_ = true;
          co_return std::unexpected(IoError{IoErrorKind::Other, "bytes remaining on stream"});
        }
        co_return std::nullopt;
      }
      may_hold_frame_ = false;
    }
    // Keep the undecoded tail at the front, then make room for at least one byte.
    if (recv_pos_ > 0) {
      std::copy(recv_buf_.begin() + static_cast<std::ptrdiff_t>(recv_pos_),
                recv_buf_.begin() + static_cast<std::ptrdiff_t>(recv_end_), recv_buf_.begin());
      recv_end_ -= recv_pos_;
      recv_pos_ = 0;
    }
    if (recv_end_ == recv_buf_.size() && !grow_receive_buffer()) {
      failed_ = true;
      co_return std::unexpected(IoError{IoErrorKind::InvalidData, "Frame memory budget exhausted"});
    }
    auto n = co_await transport_->read_some(std::span<uint8_t>(recv_buf_).subspan(recv_end_));
    if (!n) {
      if (n.error() == asio::error::operation_aborted) {
        aborted_ = true;
        co_return std::unexpected(IoError{IoErrorKind::TimedOut, kDeadlineElapsed});
      }
      failed_ = true;
      co_return std::unexpected(framed_io_error(n.error()));
    }
    if (*n == 0) {
      if (eof_) co_return std::nullopt;
      eof_ = true;
    } else {
      eof_ = false;
      recv_end_ += *n;
    }
    may_hold_frame_ = true;
  }
}

asio::awaitable<Result<NextItem>> FramedStream::next_or_abort() {
  aborted_ = false;
  NextItem item = co_await next();
  if (aborted_) co_return make_error(kDeadlineElapsed);
  co_return item;
}

asio::awaitable<NextItem> FramedStream::next_timeout(uint64_t ms) {
  auto r = co_await timeout(ms, next_or_abort());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<Result<FramedStream>> connect_addresses(std::vector<asio::ip::tcp::endpoint> addrs,
                                                        std::optional<TcpEndpoint> local, uint64_t timeout_ms,
                                                        std::string shown) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : addrs) {
    const TcpEndpoint bind_to = local ? *local : TcpEndpoint(addr.protocol(), 0);
    auto socket = bind_tcp_socket(ex, bind_to);
    if (!socket) continue;
    auto attempt = [&]() -> asio::awaitable<Result<void>> {
      auto [ec] = co_await socket->async_connect(addr, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return make_error(ec.message());
      co_return Result<void>{};
    };
    auto connected = co_await timeout(timeout_ms, attempt());
    if (!connected) continue;
    std::error_code ec;
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    const auto local_end = socket->local_endpoint(ec);
    if (ec) co_return make_error(ec.message());
    co_return FramedStream(std::make_unique<TcpTransport>(std::move(*socket)), local_end);
  }
  co_return make_error(fmt::format("Failed to connect to {}", shown));
}

asio::awaitable<Result<FramedStream>> FramedStream::connect(std::string target, std::optional<TcpEndpoint> local,
                                                            uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> addrs;
  if (auto literal = SocketAddr::parse(target)) {
    addrs.push_back(to_endpoint(*literal));
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) co_return make_error(fmt::format("invalid socket address: {}", target));
    std::string host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] =
        co_await resolver.async_resolve(host, target.substr(colon + 1), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
    for (const auto& entry : results) addrs.push_back(entry.endpoint());
  }
  co_return co_await connect_addresses(addrs, local, timeout_ms, target);
}

asio::awaitable<Result<FramedStream>> FramedStream::connect(TcpEndpoint target, std::optional<TcpEndpoint> local,
                                                            uint64_t timeout_ms) {
  std::vector<asio::ip::tcp::endpoint> addrs(1, target);
  const std::string shown = to_socket_addr(target).to_string();
  co_return co_await connect_addresses(addrs, local, timeout_ms, shown);
}

}  // namespace wyq_common::tcp
