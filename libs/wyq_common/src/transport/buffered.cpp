#include <algorithm>
#include <cstring>

#include "wyq_common/transport/buffered_transport.h"

namespace wyq_common {

BufferedTransport::BufferedTransport(std::unique_ptr<ByteTransport> inner, size_t capacity)
    : inner_(std::move(inner)), rbuf_(capacity), capacity_(capacity) {
  wbuf_.reserve(capacity);
}

asio::awaitable<IoResult<size_t>> BufferedTransport::fill() {
  rpos_ = rend_ = 0;
  // The end stays the end: the transport below is not asked again.
  if (eof_) co_return 0;
  auto n = co_await inner_->read_some(rbuf_);
  if (n) rend_ = *n;
  if (n && *n == 0) eof_ = true;
  co_return n;
}

asio::awaitable<IoResult<size_t>> BufferedTransport::read_some(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  if (rpos_ == rend_) {
    // A large read gains nothing from a copy through the buffer.
    if (buffer.size() >= capacity_ && !eof_) co_return co_await inner_->read_some(buffer);
    auto n = co_await fill();
    if (!n || *n == 0) co_return n;
  }
  size_t take = std::min(buffer.size(), rend_ - rpos_);
  std::memcpy(buffer.data(), rbuf_.data() + rpos_, take);
  rpos_ += take;
  co_return take;
}

asio::awaitable<IoResult<size_t>> BufferedTransport::read_line(std::string& line, size_t limit) {
  size_t appended = 0;
  for (;;) {
    if (rpos_ == rend_) {
      auto n = co_await fill();
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return appended;
    }
    const uint8_t* start = rbuf_.data() + rpos_;
    const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', rend_ - rpos_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : rend_ - rpos_;
    // Never holds more than limit + 1 bytes of an answer, however long the line.
    if (line.size() + take > limit + 1) take = limit + 1 - line.size();
    line.append(reinterpret_cast<const char*>(start), take);
    rpos_ += take;
    appended += take;
    if ((nl && start + take == nl + 1) || line.size() > limit) co_return appended;
  }
}

asio::awaitable<IoResult<size_t>> BufferedTransport::write_some(std::span<const uint8_t> data) {
  if (data.empty()) co_return 0;
  if (wbuf_.size() + data.size() > capacity_ && !wbuf_.empty()) {
    auto written = co_await write_all(*inner_, wbuf_);
    if (!written) co_return std::unexpected(written.error());
    wbuf_.clear();
  }
  if (data.size() >= capacity_) co_return co_await inner_->write_some(data);
  wbuf_.insert(wbuf_.end(), data.begin(), data.end());
  co_return data.size();
}

asio::awaitable<IoResult<void>> BufferedTransport::flush() {
  if (!wbuf_.empty()) {
    auto written = co_await write_all(*inner_, wbuf_);
    if (!written) co_return written;
    wbuf_.clear();
  }
  co_return co_await inner_->flush();
}

asio::awaitable<void> BufferedTransport::shutdown() {
  (void)co_await flush();
  co_await inner_->shutdown();
}

}  // namespace wyq_common
