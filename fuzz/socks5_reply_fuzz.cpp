// The SOCKS5 client exchange against a proxy whose answers are arbitrary bytes;
// the first byte picks credentials and the target form.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "wyq_common/proxy.h"

namespace {

class Feed final : public wyq_common::ByteTransport {
 public:
  Feed(asio::any_io_executor ex, std::string_view data) : ex_(std::move(ex)), data_(data) {}
  asio::awaitable<wyq_common::IoResult<size_t>> read_some(std::span<uint8_t> b) override {
    size_t n = std::min({b.size(), data_.size(), size_t{3}});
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
    Feed stream(ctx.get_executor(), answers);
    (void)co_await socks5_connect(stream, target, auth);
  }, asio::detached);
  ctx.run();
  return 0;
}
