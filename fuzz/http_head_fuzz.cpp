// The HTTP/1.x response-head reader on arbitrary text, and the CONNECT answer
// reader over a stream that delivers the bytes in small pieces.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <string_view>

#include "feed_transport.h"
#include "wyq_common/transport/buffered_transport.h"
#include "wyq_common/proxy/http_head.h"
#include "wyq_common/proxy/proxy.h"

constexpr size_t kChunk = 7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto head = wyq_common::http::parse_response_head(text, 16);
  if (head && head->complete && head->length > size) __builtin_trap();
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    wyq_common::BufferedTransport stream(std::make_unique<fuzz::FeedTransport>(ctx.get_executor(), text, kChunk));
    (void)co_await wyq_common::proxy::read_connect_answer(stream);
  }, asio::detached);
  ctx.run();
  return 0;
}
