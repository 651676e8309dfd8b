#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>

#include "rendezvous_mediator/direct_server.h"
#include "message.wyq.h"
#include "wyq_common/bytes_codec.h"
#include "asio_test_support.h"
#include "net_fixtures.h"
#include "manual_clock.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using wyq_common::config::Config;

class DirectServer : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    asio::co_spawn(io_, rendezvous_mediator::direct_server(nullptr, clock_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    settle(0);
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
    TempHome::TearDown();
  }

  // The server's clock moves only here, so once the server waits again after
  // something it was woken for, it has dealt with that thing.
  void settle(uint64_t seen) { ASSERT_TRUE(clock_.next_due_after(seen)) << "the direct server stopped waiting"; }

  void set(const std::string& key, const std::string& value) {
    const uint64_t seen = clock_.parks();
    Config::set_option(key, value);
    rendezvous_mediator::direct_server_options_changed();
    settle(seen);
  }

  // Moves the server's clock on by `d`, waking its poll or pause.
  void pass(std::chrono::milliseconds d) {
    const uint64_t seen = clock_.parks();
    clock_.advance(d);
    settle(seen);
  }

  // An accepted connection wakes the server, so it is waited for too.
  bool open_now(uint16_t port) {
    const uint64_t seen = clock_.parks();
    const bool open = test::port_open(port);
    if (open) settle(seen);
    return open;
  }

  // An accepted connection goes to the incoming-stream handshake, whose first
  // frame is the device's signed id.
  static bool receives_signed_id(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    timeval tv{3, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(65536);
    size_t have = 0;
    wyq_common::bytes_codec::BytesCodec codec;
    for (;;) {
      const size_t n = socket.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
      if (ec || n == 0) return false;
      have += n;
      std::vector<uint8_t> pending(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have));
      size_t pos = 0;
      auto frame = codec.decode_at(pending, pos);
      if (!frame) return false;
      if (*frame) {
        auto msg = message::Message::parse_from_bytes(**frame);
        return msg && msg->has_signed_id();
      }
      codec = {};
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // After the context: its waits hold timers of the context.
  test_support::ManualClock clock_;
  std::thread thread_;
};

TEST_F(DirectServer, OptionOpensThePortAndAPortChangeMovesIt) {
  wyq_common::log::Capture logs;
  const test::HeldTcpPort first;
  set("direct-access-port", std::to_string(first.port()));
  EXPECT_FALSE(open_now(first.port()));
  pass(std::chrono::milliseconds(1000));  // the poll changes nothing
  EXPECT_FALSE(open_now(first.port()));
  set("direct-server", "Y");
  ASSERT_TRUE(open_now(first.port()));
  const uint64_t seen = clock_.parks();
  EXPECT_TRUE(receives_signed_id(first.port()));
  settle(seen);

  const test::HeldTcpPort second;
  set("direct-access-port", std::to_string(second.port()));
  EXPECT_FALSE(open_now(first.port()));
  EXPECT_TRUE(open_now(second.port()));
  EXPECT_GE(logs.count("Exit direct access listen"), 1u);

  set("stop-service", "Y");
  EXPECT_FALSE(open_now(second.port()));
  set("stop-service", "");
  EXPECT_TRUE(open_now(second.port()));
}

TEST_F(DirectServer, OnlyCapitalYTurnsItOn) {
  const test::HeldTcpPort port;
  set("direct-access-port", std::to_string(port.port()));
  for (const char* value : {"y", "yes", "1"}) {
    set("direct-server", value);
    EXPECT_FALSE(open_now(port.port())) << value;
  }
}

TEST_F(DirectServer, BusyPortFailsOnceAndWaitsForAnotherPort) {
  wyq_common::log::Capture logs;
  // A plain listener without SO_REUSEPORT holds the port (of its own choice).
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin6_port);
  set("direct-access-port", std::to_string(port));
  set("direct-server", "Y");
  EXPECT_EQ(logs.count_containing("Failed to start direct server on port: " + std::to_string(port)), 1u);
  ::close(holder);
  set("stop-service", "");  // the switches do not end the failed state
  EXPECT_FALSE(open_now(port));
  pass(std::chrono::milliseconds(1000));  // nor does the poll
  pass(std::chrono::milliseconds(1000));
  EXPECT_FALSE(open_now(port));
  EXPECT_EQ(logs.count_containing("Failed to start direct server"), 1u);
  const test::HeldTcpPort other;
  set("direct-access-port", std::to_string(other.port()));
  EXPECT_FALSE(open_now(other.port()));  // a pause before it starts again
  pass(std::chrono::milliseconds(1000));
  EXPECT_TRUE(open_now(other.port()));
}

// The server's loop is one io_context run by several threads. Each change comes the
// moment the waiter has read the generation, often while it is arming its wait: a
// wake-up run on another thread in that instant must not be lost, else the change
// waits for the poll (here a clock that never moves).
TEST(DirectServerOptions, EveryChangeEndsTheWaitOnARuntimeOfSeveralThreads) {
  test::ThreadedLoop loop;
  auto& io = loop.io();
  test_support::ManualClock clock;
  constexpr int kChanges = 3000;
  std::atomic<int> read{0};
  std::atomic<int> woken{0};
  std::atomic<bool> stop{false};
  std::promise<void> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kChanges && !stop.load(); ++i) {
          const uint64_t seen = rendezvous_mediator::detail::options_generation();
          read.store(i + 1);
          co_await rendezvous_mediator::detail::wait_or_options_changed(seen, std::chrono::hours(1), clock);
          woken.store(i + 1);
        }
      },
      [&](std::exception_ptr) { ended.set_value(); });
  int stalled_at = -1;
  for (int i = 0; i < kChanges && stalled_at < 0; ++i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (read.load() <= i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    rendezvous_mediator::direct_server_options_changed();
    while (woken.load() <= i) {
      if (std::chrono::steady_clock::now() > until) {
        stalled_at = i;
        break;
      }
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(stalled_at, -1) << "change " << stalled_at << " never ended the wait";
  // A stalled waiter is let go through its clock.
  stop.store(true);
  if (stalled_at >= 0) clock.advance(std::chrono::hours(2));
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  loop.stop();
}

// On the server's loop of several threads, a connection accepted as a change of
// options ends the wait: the arm that finished cancels the other one, which must not
// be running on another thread then (that broke its cancellation slot and crashed).
class DirectServerOnSeveralThreads : public test::TempHome {};

TEST_F(DirectServerOnSeveralThreads, AcceptsWhileTheOptionsKeepChanging) {
  test::ThreadedLoop loop;
  auto& io = loop.io();
  test_support::ManualClock clock;
  asio::co_spawn(io, rendezvous_mediator::direct_server(nullptr, clock), asio::detached);
  const test::HeldTcpPort port;
  Config::set_option("direct-access-port", std::to_string(port.port()));
  Config::set_option("direct-server", "Y");
  rendezvous_mediator::direct_server_options_changed();
  ASSERT_TRUE(test::wait_for_port(port.port()));
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back([&] {
      while (!stop.load()) {
        if (test::port_open(port.port())) accepted.fetch_add(1);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    rendezvous_mediator::direct_server_options_changed();
    // A pause after an empty pass waits on this clock.
    if (i % 64 == 0) clock.advance(std::chrono::seconds(1));
  }
  stop.store(true);
  for (auto& t : peers) t.join();
  EXPECT_GT(accepted.load(), 100);
  loop.stop();
}

TEST(DirectAccessPort, ParsesSignedDecimalsWithTheDefault) {
  struct Case {
    const char* text;
    int32_t port;
  };
  for (const Case& c : std::vector<Case>{{"", 21118},
                                         {"abc", 21118},
                                         {"0", 21118},
                                         {"-5", 21118},
                                         {"+2000", 2000},
                                         {"2000", 2000},
                                         {" 2000", 21118},
                                         {"2000 ", 21118},
                                         {"++1", 21118},
                                         {"+-1", 21118},
                                         {"99999999999", 21118},
                                         {"70000", 70000}}) {
    EXPECT_EQ(rendezvous_mediator::parse_direct_access_port(c.text), c.port) << c.text;
  }
}

}  // namespace
