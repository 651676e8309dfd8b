#pragma once

// A device in one process: a loopback listener whose accepted streams go through
// the handshake to the connection, with a server record and its standard
// services, and the test binary's X server as the desktop.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "incoming/conn_clock.h"
#include "incoming/incoming.h"
#include "incoming/unauthenticated.h"
#include "ipc/auth/ipc_auth.h"
#include "server/connection/connection.h"
#include "server/connection/connection_hooks.h"
#include "server/core/audit_post.h"
#include "server/core/registries.h"
#include "server/start/standard_services.h"
#include "temp_home.h"
#include "test_peer.h"
#include "wyq_common/config/config.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"
#include "xvfb.h"

namespace test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using asio::ip::tcp;

inline std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A device whose listener hands every accepted stream to the handshake.
class Device : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    wyq_common::config::Config::set_options({});
    ::setenv("DISPLAY", test_support::shared_xvfb().display().c_str(), 1);
    // No seat0 session here: the desktop user is the test's own.
    ipc::ipc_auth::set_active_uid_text_source([] { return std::to_string(::geteuid()); });
    // The services share the connections' records, as the start has them.
    server::ConnectionHooks hooks = connection_hooks();
    server_ = server::new_server(
        server::StandardServices{.input = hooks.input, .displays = hooks.displays, .window_focus = false});
    conn_host_ = server::connection_host(server_, std::move(hooks));
    device_pk_ = hex(wyq_common::config::Config::get_key_pair().public_key);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    wyq_common::config::Config::set_options({});
    conn_host_.reset();
    server_.reset();
    ipc::ipc_auth::set_active_uid_text_source(nullptr);
    // An eviction holds its address off for the rest of the process: the next test
    // connects from the same address.
    {
      auto& table = incoming::UNAUTHENTICATED_CONNS();
      std::lock_guard lock(table.mu);
      table.held_off.clear();
    }
    server::forget_alarm_posts();
    TempHome::TearDown();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto peer = socket.remote_endpoint();
      const auto local = socket.local_endpoint();
      wyq_common::FramedStream framed(std::make_unique<wyq_common::TcpTransport>(std::move(socket)), local);
      incoming::ControlData control;
      {
        std::lock_guard lock(mu_);
        control = control_;
      }
      asio::co_spawn(
          io_, incoming::create_tcp_connection(conn_host_, wyq_common::Stream(std::move(framed)), peer, true, control),
          [this](std::exception_ptr, wyq_common::Result<void> r) {
            std::lock_guard lock(mu_);
            ended_.push_back(r ? std::string() : r.error().message);
            cv_.notify_all();
          });
    }
  }

  Json connect(TestPeer& peer, const std::string& name = "0", const std::string& source = "127.0.0.1") {
    return peer.connect("127.0.0.1", acceptor_.local_endpoint().port(),
                        {{"source", source}, {"device_pk", device_pk_}}, name);
  }
  // Waits until `n` streams have ended; their errors ("" for an ended session).
  std::vector<std::string> wait_ended(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_.size() >= n; });
    return ended_;
  }
  // Moves the connection clock `step` at a time until `n` streams have ended or the
  // clock has reached `limit`. For each end in order, the clock at the step that
  // saw it (an end seen at the call: the clock then).
  std::vector<incoming::ConnClock::time_point> advance_until_ended(size_t n, incoming::ConnClock::time_point limit,
                                                                   incoming::ConnClock::duration step = 100ms) {
    std::vector<incoming::ConnClock::time_point> seen;
    std::unique_lock lock(mu_);
    auto note = [&] {
      const auto now = incoming::ConnClock::now();
      while (seen.size() < std::min(n, ended_.size())) seen.push_back(now);
    };
    note();
    while (seen.size() < n && incoming::ConnClock::now() < limit) {
      incoming::ConnClock::advance(step);
      // Warped timers look at the clock every 5 ms.
      cv_.wait_for(lock, 20ms, [&] { return ended_.size() > seen.size(); });
      note();
    }
    return seen;
  }
  void set_control(incoming::ControlData c) {
    std::lock_guard lock(mu_);
    control_ = std::move(c);
  }
  static size_t alive() {
    return server::ALIVE_CONN_IDS().with([](std::vector<server::ConnId>& ids) { return ids.size(); });
  }
  static std::optional<server::ConnId> only_alive() {
    return server::ALIVE_CONN_IDS().with([](std::vector<server::ConnId>& ids) -> std::optional<server::ConnId> {
      if (ids.size() != 1) return std::nullopt;
      return ids.front();
    });
  }
  static size_t with_permissions() {
    return server::CONTROL_PERMISSION_CONNS().with(
        [](server::ControlPermissionEntries& entries) { return entries.size(); });
  }
  // Waits for the connection loop's own probe, which shows the loop runs.
  static bool probe_seen(TestPeer& peer, const std::string& name = "0") {
    return peer.expect("test_delay", 5, name)["ev"] == "msg";
  }

  // What each connection asks of the desktop; none by default.
  virtual server::ConnectionHooks connection_hooks() { return {}; }

  server::ServerPtr server_;
  incoming::ConnectionHostPtr conn_host_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
  std::string device_pk_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
  incoming::ControlData control_;
};

}  // namespace test
