// The HTTP/1.x response-head reader on arbitrary text, and the CONNECT answer
// reader over a stream that delivers the bytes in small pieces.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "wyq_common/buffered_transport.h"
#include "wyq_common/http_head.h"
#include "wyq_common/proxy.h"

namespace {

class Feed final : public wyq_common::ByteTransport {
 public:
  Feed(asio::any_io_executor ex, std::string_view data) : ex_(std::move(ex)), data_(data) {}
  asio::awaitable<wyq_common::IoResult<size_t>> read_some(std::span<uint8_t> b) override {
    size_t n = std::min({b.size(), data_.size(), size_t{7}});
    std::memcpy(b.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<wyq_common::IoResult<size_t>> write_some(std::span<const uint8_t> d) override { co_return d.size(); }
  asio::awaitable<wyq_common::IoResult<void>> flush() override { co_return wyq_common::IoResult<void>{}; }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto head = wyq_common::http::parse_response_head(text, 16);
  if (head && head->complete && head->length > size) __builtin_trap();
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    wyq_common::BufferedTransport stream(std::make_unique<Feed>(ctx.get_executor(), text));
    (void)co_await wyq_common::proxy::read_connect_answer(stream);
  }, asio::detached);
  ctx.run();
  return 0;
}
