#pragma once

// A connection host for the tests below the server: it numbers the streams and
// hands each one that passed the handshake to the test's function.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "incoming/incoming.h"

namespace test {

class StartHost final : public incoming::ConnectionHost {
 public:
  using Start = std::function<asio::awaitable<wyq_common::Result<void>>(incoming::IncomingStream)>;
  explicit StartHost(Start start) : start_(std::move(start)) {}

  // One count for the process: the unauthenticated table outlives a test's host.
  incoming::ConnId next_connection_id() override {
    static std::atomic<incoming::ConnId> ids{0};
    return ++ids;
  }
  asio::awaitable<wyq_common::Result<void>> start_connection(incoming::IncomingStream stream) override {
    return start_(std::move(stream));
  }

 private:
  const Start start_;
};

inline incoming::ConnectionHostPtr start_host(StartHost::Start start) {
  return std::make_shared<StartHost>(std::move(start));
}

}  // namespace test
