#pragma once

// A transport that hands out fixed bytes a few at a time and swallows writes,
// so readers see answers split at every boundary.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "wyq_common/transport/transport.h"

namespace fuzz {

class FeedTransport final : public wyq_common::ByteTransport {
public:
  FeedTransport(asio::any_io_executor ex, std::string_view data,
                size_t max_chunk)
      : ex_(std::move(ex)), data_(data), max_chunk_(max_chunk) {}
  asio::awaitable<wyq_common::IoResult<size_t>>
  read_some(std::span<uint8_t> b) override {
    size_t n = std::min({b.size(), data_.size(), max_chunk_});
    std::memcpy(b.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<wyq_common::IoResult<size_t>>
  write_some(std::span<const uint8_t> d) override {
    co_return d.size();
  }
  asio::awaitable<wyq_common::IoResult<void>> flush() override {
    co_return wyq_common::IoResult<void>{};
  }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::any_io_executor get_executor() override { return ex_; }

private:
  asio::any_io_executor ex_;
  std::string_view data_;
  size_t max_chunk_;
};

} // namespace fuzz
