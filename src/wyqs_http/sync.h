#pragma once

// The process-wide broadcast of connection ids that the web console closes. The
// management-API synchronisation publishes into it; every connection holds a
// subscription and ends when its id is in a published list.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wyq_common/error.h"

namespace wyqs_http::sync {

using ConnIds = std::vector<int32_t>;
// Lists a slow subscriber may fall behind before it loses the oldest.
inline constexpr size_t kSignalCapacity = 16;

class SignalReceiver {
 public:
  struct Core {
    std::mutex mu;
    std::deque<ConnIds> pending;
    bool lagged = false;
    std::function<void()> wake;
  };
  explicit SignalReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) noexcept = default;
  ~SignalReceiver();

  // The next list; an error once after lists were lost; nothing when none waits.
  std::optional<wyq_common::Result<ConnIds>> try_recv();
  // Called on the publishing thread after each list.
  void set_waker(std::function<void()> wake);

 private:
  std::shared_ptr<Core> core_;
};

SignalReceiver subscribe_signal();
// Sends `ids` to every current subscriber.
void publish_signal(const ConnIds& ids);

}  // namespace wyqs_http::sync
