#include "wyq_common/timeout.h"

#include <asio/redirect_error.hpp>

#include <cmath>

namespace wyq_common {

namespace detail {

std::chrono::steady_clock::time_point deadline_after(uint64_t ms) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  if (ms > static_cast<uint64_t>(room)) return now + seconds(946'080'000);
  return now + milliseconds(static_cast<int64_t>(ms));
}

}  // namespace detail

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
