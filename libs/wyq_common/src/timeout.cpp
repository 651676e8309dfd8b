#include "wyq_common/timeout.h"

#include <asio/redirect_error.hpp>

#include <cmath>

namespace wyq_common {

asio::awaitable<void> sleep(float seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::nanoseconds(static_cast<int64_t>(std::llround(double(seconds) * 1e9))));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

int64_t get_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace wyq_common
