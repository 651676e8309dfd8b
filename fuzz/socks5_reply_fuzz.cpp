// The SOCKS5 client exchange against a proxy whose answers are arbitrary bytes;
// the first byte picks credentials and the target form.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <string_view>

#include "feed_transport.h"
#include "wyq_common/proxy/proxy.h"

constexpr size_t kChunk = 3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace wyq_common::proxy;
  const uint8_t mode = data[0];
  std::string_view answers(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<ProxyAuth> auth;
  if (mode & 1) auth = ProxyAuth{"user", "password"};
  ProxyTarget target = (mode & 2) ? ProxyTarget{ProxyTarget::Domain{"example.org", 443}}
                                  : ProxyTarget{asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 80)};
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    fuzz::FeedTransport stream(ctx.get_executor(), answers, kChunk);
    (void)co_await socks5_connect(stream, target, auth);
  }, asio::detached);
  ctx.run();
  return 0;
}
