#pragma once

// Helpers of the connection manager's tests: an event recorder, and one session
// task served over a real Unix socket pair, the test playing the session server.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/connection.h"
#include "ui_cm_interface/client.h"
#include "ui_cm_interface/ipc_task.h"

namespace cm_test {

inline void clear_table() {
  // The records (and their senders) go after the lock is released.
  ui_cm_interface::CmClients dropped = ui_cm_interface::client_table().exchange({});
}

struct Recorder {
  std::vector<nlohmann::json> events;
  ui_cm_interface::CmEventSink sink =
      ui_cm_interface::make_event_sink([this](nlohmann::json j) { events.push_back(std::move(j)); });
};

class TaskRig {
 public:
  TaskRig() = default;
  TaskRig(const TaskRig&) = delete;
  TaskRig& operator=(const TaskRig&) = delete;

  void start() {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    server.emplace(std::move(b));
    hooks.on_timer = [this](bool fast) { timers.push_back(fast); };
    asio::co_spawn(
        io,
        [this, s = std::move(a)]() mutable -> asio::awaitable<void> {
          co_await ui_cm_interface::ipc_task(ipc::Connection(std::move(s)), rec.sink, hooks);
          ended = true;
        },
        asio::detached);
    asio::co_spawn(io, read_loop(), asio::detached);
  }

  // Runs the loop until `done` holds, for at most `limit`.
  bool pump(const std::function<bool()>& done,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(10));
    return done();
  }
  bool send(ipc::Data d) {
    bool sent = false;
    asio::co_spawn(
        io,
        [this, d = std::move(d), &sent]() -> asio::awaitable<void> {
          (void)co_await server->send(d);
          sent = true;
        },
        asio::detached);
    return pump([&] { return sent; });
  }
  bool send_raw(ipc::Bytes bytes) {
    bool sent = false;
    asio::co_spawn(
        io,
        [this, b = std::move(bytes), &sent]() mutable -> asio::awaitable<void> {
          (void)co_await server->send_raw(std::move(b));
          sent = true;
        },
        asio::detached);
    return pump([&] { return sent; });
  }
  void hang_up() {
    std::error_code ec;
    server->socket().shutdown(asio::socket_base::shutdown_both, ec);
  }

  asio::io_context io;
  Recorder rec;
  ui_cm_interface::IpcTaskHooks hooks;
  std::optional<ipc::Connection> server;
  std::vector<bool> timers;
  std::deque<ipc::Data> received;
  std::deque<ipc::Bytes> raw;
  bool ended = false;
  bool server_eof = false;

 private:
  asio::awaitable<void> read_loop() {
    for (;;) {
      auto got = co_await server->next();
      if (!got) {
        server_eof = true;
        co_return;
      }
      if (!*got) continue;
      if (std::holds_alternative<ipc::Data::FileBlockFromCM>((*got)->value)) {
        auto bytes = co_await server->next_raw();
        if (bytes) raw.push_back(std::move(*bytes));
      }
      received.push_back(std::move(**got));
    }
  }
};

}  // namespace cm_test
