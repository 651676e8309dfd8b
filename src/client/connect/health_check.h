#pragma once

// The health-check connection that accompanies a session when the rendezvous
// server asks for one; it ends when the session drops its handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "wyq_common/error.h"

namespace client {

using wyq_common::Result;
using wyq_common::make_error;

// Dropping the handle stops the task.
using HcHandle = std::shared_ptr<void>;

std::optional<HcHandle> spawn_hc_connection(asio::any_io_executor executor, std::string rendezvous_server,
                                            std::string token, int32_t feedback);

// The task's end of the handle (the receiving end of a channel::Mailbox whose only
// sender the handle holds): it learns when every copy of the handle is gone.
class HcReceiver {
 public:
  struct State;
  explicit HcReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Completes once the handle is dropped.
  asio::awaitable<void> closed();

 private:
  std::shared_ptr<State> state_;
};

// A handle and its receiver; the handle must be dropped while `executor` still runs.
std::pair<HcHandle, HcReceiver> hc_channel(asio::any_io_executor executor);

// Where the clock of the silence check comes from and how often it is looked at;
// tests drive `now` and shorten the tick.
struct HcTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds tick{1000};
  int64_t base_limit_ms = 60000;
};

// The address the health check dials: the default rendezvous port added, a bare
// IPv6 literal bracketed.
std::string hc_address(std::string_view rendezvous_server);

// The task body; ends without error only when the handle is dropped.
asio::awaitable<Result<void>> hc_connection(std::string rendezvous_server, std::string token, HcReceiver receiver,
                                            HcTiming timing = {});

}  // namespace client
