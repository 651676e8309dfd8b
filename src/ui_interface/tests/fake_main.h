#pragma once

// A session server's main channel in the test process: it records every value it
// is sent, with the time and the connection, and answers as the test scripts it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "ipc/connection.h"
#include "ipc/data.h"
#include "ipc/listener.h"
#include "ipc_channel_support.h"

namespace ui_test {

using ipc::Data;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Received {
  Data data;
  Clock::time_point at;
  int connection = 0;
};

class FakeMain {
 public:
  // The values to send back for one received value.
  using Answer = std::function<std::vector<Data>(const Data&)>;

  explicit FakeMain(Answer answer = {}) : answer_(std::move(answer)) {
    std::promise<std::string> bound;
    auto f = bound.get_future();
    asio::co_spawn(loop_.io(), serve(bound), asio::detached);
    EXPECT_EQ(f.get(), "");
  }

  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until `count` received values match; what matched by then.
  std::vector<Received> wait_for(const std::function<bool(const Data&)>& pred, size_t count,
                                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::vector<Received> found;
    cv_.wait_for(lock, limit, [&] {
      found.clear();
      for (const auto& r : received_) {
        if (pred(r.data)) found.push_back(r);
      }
      return found.size() >= count;
    });
    return found;
  }
  bool wait_connections(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return connections_ >= count; });
  }
  // Ends every open connection from the server's side.
  void close_all() {
    std::promise<void> done;
    asio::post(loop_.io(), [&] {
      for (auto& s : open_) {
        if (auto conn = s.lock()) {
          std::error_code ec;
          conn->socket().shutdown(asio::socket_base::shutdown_both, ec);
          conn->socket().close(ec);
        }
      }
      done.set_value();
    });
    done.get_future().get();
  }

  static std::function<bool(const Data&)> is_config(const std::string& name, std::optional<std::string> value) {
    return [=](const Data& d) { return d == Data{Data::Config{std::tuple{name, value}}}; };
  }
  template <typename Kind>
  static std::function<bool(const Data&)> is() {
    return [](const Data& d) { return std::holds_alternative<Kind>(d.value); };
  }

 private:
  asio::awaitable<void> serve(std::promise<std::string>& bound) {
    auto l = co_await ipc::new_listener("");
    if (!l) {
      bound.set_value(l.error().message);
      co_return;
    }
    bound.set_value("");
    for (;;) {
      auto [ec, sock] = co_await l->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<ipc::Connection>(std::move(sock));
      int number = 0;
      {
        std::lock_guard lock(mu_);
        number = ++connections_;
        open_.push_back(conn);
      }
      cv_.notify_all();
      asio::co_spawn(co_await asio::this_coro::executor, answer(conn, number), asio::detached);
    }
  }
  asio::awaitable<void> answer(std::shared_ptr<ipc::Connection> conn, int number) {
    for (;;) {
      auto got = co_await conn->next();
      if (!got) co_return;
      if (!*got) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back({**got, Clock::now(), number});
      }
      cv_.notify_all();
      if (!answer_) continue;
      for (const auto& reply : answer_(**got)) (void)co_await conn->send(reply);
    }
  }

  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::vector<std::weak_ptr<ipc::Connection>> open_;
  int connections_ = 0;
  ipc_test::LoopThread loop_;  // last: stopped before the members its tasks use
};

inline Data config(std::string name, std::optional<std::string> value) {
  return Data{Data::Config{std::tuple{std::move(name), std::move(value)}}};
}

}  // namespace ui_test
