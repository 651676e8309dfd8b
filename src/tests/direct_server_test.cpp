#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "direct_server/direct_server.h"
#include "net_fixtures.h"
#include "temp_home.h"
#include "wyq_common/config.h"
#include "wyq_common/log.h"

namespace {

using wyq_common::config::Config;

class DirectServer : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server::set_incoming_stream_sink([this](server::ServerPtr, server::IncomingStream in)
                                         -> asio::awaitable<wyq_common::Result<void>> {
      std::lock_guard lock(mu_);
      peers_.push_back(in.peer);
      secure_.push_back(in.secure && !in.control_permissions && !in.controlled_context);
      streams_.push_back(std::move(in.stream));
      cv_.notify_all();
      co_return wyq_common::Result<void>{};
    });
    asio::co_spawn(io_, rendezvous_mediator::direct_server(nullptr), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
    {
      std::lock_guard lock(mu_);
      streams_.clear();
    }
    server::set_incoming_stream_sink(nullptr);
    TempHome::TearDown();
  }

  static void set(const std::string& key, const std::string& value) {
    Config::set_option(key, value);
    rendezvous_mediator::direct_server_options_changed();
  }

  static bool eventually_open(uint16_t port, bool open, int ms = 3000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (test::port_open(port) == open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool wait_for_streams(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(3), [&] { return streams_.size() >= n; });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wyq_common::SocketAddr> peers_;
  std::vector<bool> secure_;
  std::vector<wyq_common::Stream> streams_;
};

TEST_F(DirectServer, OptionOpensThePortAndAPortChangeMovesIt) {
  wyq_common::log::Capture logs;
  const uint16_t first = test::free_port();
  set("direct-access-port", std::to_string(first));
  EXPECT_FALSE(eventually_open(first, true, 300));
  set("direct-server", "Y");
  ASSERT_TRUE(eventually_open(first, true));
  ASSERT_TRUE(wait_for_streams(1));
  {
    std::lock_guard lock(mu_);
    // Dual-stack listeners see IPv4 peers in mapped form; the handshake canonicalises.
    const auto peer = wyq_common::SocketAddr::parse(peers_[0].to_string());
    ASSERT_TRUE(peer);
    EXPECT_NE(peers_[0].to_string().find("127.0.0.1"), std::string::npos) << peers_[0].to_string();
    EXPECT_TRUE(secure_[0]);
  }

  const uint16_t second = test::free_port();
  set("direct-access-port", std::to_string(second));
  EXPECT_TRUE(eventually_open(first, false));
  EXPECT_TRUE(eventually_open(second, true));
  EXPECT_GE(logs.count("Exit direct access listen"), 1u);

  set("stop-service", "Y");
  EXPECT_TRUE(eventually_open(second, false));
  set("stop-service", "");
  EXPECT_TRUE(eventually_open(second, true));
}

TEST_F(DirectServer, OnlyCapitalYTurnsItOn) {
  const uint16_t port = test::free_port();
  set("direct-access-port", std::to_string(port));
  for (const char* value : {"y", "yes", "1"}) {
    set("direct-server", value);
    EXPECT_FALSE(eventually_open(port, true, 300)) << value;
  }
}

TEST_F(DirectServer, BusyPortFailsOnceAndWaitsForAnotherPort) {
  wyq_common::log::Capture logs;
  const uint16_t port = test::free_port();
  // A plain listener without SO_REUSEPORT holds the port.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  set("direct-access-port", std::to_string(port));
  set("direct-server", "Y");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logs.count_containing("Failed to start direct server on port: " + std::to_string(port)), 1u);
  ::close(holder);
  set("stop-service", "");  // the switches do not end the failed state
  EXPECT_FALSE(eventually_open(port, true, 1500));
  EXPECT_EQ(logs.count_containing("Failed to start direct server"), 1u);
  const uint16_t other = test::free_port();
  set("direct-access-port", std::to_string(other));
  EXPECT_TRUE(eventually_open(other, true));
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

TEST(IncomingStreamSink, WithoutServerCoreStreamsAreRefused) {
  server::set_incoming_stream_sink(nullptr);
  asio::io_context io;
  auto wire = std::make_unique<wyq_common::TcpTransport>(asio::ip::tcp::socket(io));
  auto result = test::run_on(io, server::create_tcp_connection(
                                     nullptr, wyq_common::Stream(wyq_common::FramedStream(std::move(wire), {})),
                                     wyq_common::SocketAddr::v4(127, 0, 0, 1, 5), true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), server::kNoServerCore);
}

}  // namespace
