#pragma once

// A read and a write buffer over another byte transport. The proxy's CONNECT
// exchange reads its answer line by line through it, and the buffered transport
// itself then carries the tunnel, so bytes that came right after the answer are
// the first ones the tunnel delivers.

#include <string>
#include <vector>

#include "wyq_common/transport/transport.h"

namespace wyq_common {

class BufferedTransport final : public ByteTransport {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  explicit BufferedTransport(std::unique_ptr<ByteTransport> inner, size_t capacity = kDefaultCapacity);

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buffer) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<void> shutdown() override;
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  // Appends bytes up to and including the next line feed to `line`; stops early
  // once `line` is longer than `limit` (the caller refuses it then). Gives the
  // count appended; 0 is the end of the transport.
  asio::awaitable<IoResult<size_t>> read_line(std::string& line, size_t limit);

  // Bytes read from below but not yet handed out.
  size_t buffered() const { return rend_ - rpos_; }

 private:
  asio::awaitable<IoResult<size_t>> fill();

  std::unique_ptr<ByteTransport> inner_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::vector<uint8_t> wbuf_;
  size_t capacity_;
  bool eof_ = false;
};

}  // namespace wyq_common
