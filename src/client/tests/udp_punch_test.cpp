#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "client/connect/udp_punch.h"
#include "manual_clock.h"
#include "rendezvous.pb.h"
#include "udp_relay.h"
#include "wyq_common/log.h"

namespace {

using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

udp::endpoint loopback(uint16_t port = 0) { return udp::endpoint(asio::ip::address_v4::loopback(), port); }

std::shared_ptr<udp::socket> bound(asio::io_context& io) {
  auto s = std::make_shared<udp::socket>(io, loopback());
  return s;
}

// Encoded by the stock classes: the server's side of the exchange.
Bytes nat_answer(int32_t port) {
  wyq::RendezvousMessage m;
  m.mutable_test_nat_response()->set_port(port);
  const std::string wire = m.SerializeAsString();
  return Bytes(wire.begin(), wire.end());
}

// Every datagram waiting on `s` now (the test thread's non-blocking reads).
std::vector<Bytes> drain(udp::socket& s) {
  std::vector<Bytes> out;
  for (;;) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return out;
    Bytes buf(2048);
    std::error_code ec;
    const size_t n = s.receive(asio::buffer(buf), 0, ec);
    if (ec) return out;
    buf.resize(n);
    out.push_back(buf);
  }
}

struct NatCase {
  const char* name;
  std::vector<Bytes> from_server;  // sent back on the first request, in order
  uint16_t port;
  bool parse_failure_logged;
};

TEST(UdpNatTest, TakesThePortOnlyFromTheServersAnswer) {
  const Bytes stray_probe = {'T', 'N', 'P', '?', 1, 2, 3, 4, 5, 6, 7, 8};
  const NatCase cases[] = {
      {"answer", {nat_answer(40000)}, 40000, false},
      {"port above 65535 keeps its low 16 bits", {nat_answer(70000)}, 70000 & 0xffff, false},
      {"port 0 ends the test unlearnt", {nat_answer(0)}, 0, false},
      {"stray probe first", {stray_probe, nat_answer(40001)}, 40001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    asio::io_context io;
    auto client = bound(io);
    auto server = bound(io);
    auto impostor = bound(io);
    auto cell = std::make_shared<client::PortCell>();
    auto stop = client::make_stop_signal(io.get_executor());
    test_support::ManualClock clock;  // never moved: no resends
    Bytes first_request;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Bytes buf(2048);
          udp::endpoint from;
          auto [ec, n] = co_await server->async_receive_from(asio::buffer(buf), from, kTuple);
          first_request.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : n));
          // Someone else answers first, with a port of its choosing.
          co_await impostor->async_send_to(asio::buffer(nat_answer(1111)), from, kTuple);
          for (const auto& d : c.from_server) co_await server->async_send_to(asio::buffer(d), from, kTuple);
        },
        asio::detached);
    const auto r = test::run(io, client::udp_nat_test(server->local_endpoint(), client, cell, stop.receiver, clock));
    ASSERT_TRUE(r) << r.error().what();

    EXPECT_EQ(first_request, (Bytes{0xA2, 0x01, 0x00}));
    wyq::RendezvousMessage decoded;
    ASSERT_TRUE(decoded.ParseFromArray(first_request.data(), static_cast<int>(first_request.size())));
    EXPECT_TRUE(decoded.has_test_nat_request());
    EXPECT_EQ(cell->get(), c.port);
    EXPECT_EQ(drain(*server).size(), 1u);  // the burst's second request; nothing after
    EXPECT_EQ(logs.count_containing("Failed to parse UDP NAT test response"), c.parse_failure_logged ? 1u : 0u);
    EXPECT_EQ(logs.count_containing("packets_sent=2, success=" + std::string(c.port ? "true" : "false")), 1u);
  }
}

TEST(UdpNatTest, SilentServerGetsResendsOnTheScheduleUntilStopped) {
  wyq_common::log::Capture logs;
  asio::io_context io;
  auto client = bound(io);
  asio::io_context server_io;
  udp::socket server(server_io, loopback());
  auto cell = std::make_shared<client::PortCell>();
  cell->set(1234);  // a stop before any answer keeps what the cell held
  auto stop = client::make_stop_signal(io.get_executor());
  test_support::ManualClock clock;
  const auto t0 = clock.now();
  std::atomic<bool> done{false};
  wyq_common::Result<void> result = wyq_common::make_error("not run");
  std::thread task([&] {
    result = test::run(io, client::udp_nat_test(server.local_endpoint(), client, cell, stop.receiver, clock));
    done = true;
  });

  // Requests leave before each wait, so each park shows what was sent by then.
  std::vector<std::pair<double, size_t>> seen;
  for (uint64_t parks = 0;;) {
    const auto due = clock.next_due_after(parks);
    ASSERT_TRUE(due) << "the test stopped waiting";
    parks = clock.parks();
    const size_t got = drain(server).size();
    if (got) seen.emplace_back(std::chrono::duration<double, std::milli>(clock.now() - t0).count(), got);
    if (seen.size() == 9) break;
    clock.advance_to(*due);
  }
  asio::post(io, [&] { stop.sender.fire(); });
  task.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(result) << result.error().what();

  const std::vector<std::pair<double, size_t>> expected = {{0, 2},   {20, 1},  {50, 1},  {95, 1}, {162, 1},
                                                           {262, 1}, {412, 1}, {612, 1}, {812, 1}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(logs.count("UDP NAT test received stop signal after 10 packets"), 1u);
  EXPECT_EQ(logs.count_containing("port=1234, packets_sent=10, success=true"), 1u);
  EXPECT_EQ(cell->get(), 1234);
}

TEST(UdpNatTest, IntervalGrowsByHalfInWholeMillisecondsUpTo200) {
  std::vector<uint64_t> got = {20};
  while (got.size() < 9) got.push_back(client::next_nat_test_interval(got.back()));
  EXPECT_EQ(got, (std::vector<uint64_t>{20, 30, 45, 67, 100, 150, 200, 200, 200}));
}

TEST(UdpPunchConnect, PunchesThroughALossyPathThenCarriesFramesBothWays) {
  asio::io_context io;
  test_support::UdpRelay relay(io.get_executor(), test_support::RelayProfile{0.3, 0.0, 7});
  auto sockets = test_support::join_through(relay, io);

  std::optional<wyq_common::Stream> accepted;
  std::string accept_error;
  asio::experimental::channel<void(std::error_code, bool)> accept_done(io, 1);
  // The controlled side, as it runs it: answer probes, then accept on the first data.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto probed = co_await common::punch_udp(*sockets.server, true);
        if (!probed) {
          accept_error = probed.error().message;
        } else {
          auto kcp = co_await kcp_stream::KcpStream::accept(kcp_stream::Endpoint::create(io.get_executor()),
                                                            sockets.server, std::move(*probed), 10000);
          if (!kcp) {
            accept_error = kcp.error().message;
          } else {
            const auto local = (*kcp)->framed_local_addr();
            accepted.emplace(wyq_common::FramedStream(std::move(*kcp), local));
          }
        }
        co_await accept_done.async_send(std::error_code{}, true, kTuple);
      },
      asio::detached);

  const Bytes hello{'h', 'e', 'l', 'l', 'o'}, world{'w', 'o', 'r', 'l', 'd'};
  Bytes at_server, at_client;
  std::string failure;
  uint64_t endpoint_datagrams = 0;
    test::run(io, [&]() -> asio::awaitable<void> {
    auto punched = co_await client::udp_punch_connect("UDP", 10000, sockets.client);
    co_await accept_done.async_receive(kTuple);
    if (!punched) failure = "connect: " + punched.error().message;
    if (!accepted) failure += "accept: " + accept_error;
    if (punched && accepted) {
      const auto sent = co_await punched->stream.send_bytes(hello);
      auto got = co_await accepted->next();
      if (sent && got && *got) at_server = **got;
      const auto answered = co_await accepted->send_bytes(world);
      got = co_await punched->stream.next();
      if (answered && got && *got) at_client = **got;
      endpoint_datagrams = punched->endpoint->stats().datagrams;
    }
    accepted.reset();
    relay.stop();
  }());
  EXPECT_EQ(failure, "");
  EXPECT_GT(endpoint_datagrams, 0u);
  EXPECT_EQ(at_server, hello);
  EXPECT_EQ(at_client, world);
  EXPECT_GE(relay.from_client().dropped, 1u);
}

// Runs `op` on its own thread while moving `clock` to each wait it parks on.
template <typename T>
T drive(asio::io_context& io, test_support::ManualClock& clock, asio::awaitable<T> op) {
  std::optional<T> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out.emplace(test::run(io, std::move(op)));
    done = true;
  });
  while (!done) {
    if (auto due = clock.next_due(std::chrono::milliseconds(50))) clock.advance_to(*due);
  }
  t.join();
  return std::move(*out);
}

TEST(UdpPunchConnect, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    bool peer_answers_probes;
    std::string error;
    std::string logged;
  };
  const std::string timed_out =
      "UDP punch is timed out, 19 probes sent, 0 probes received, acked: false, 0 recv errors absorbed";
  const Case cases[] = {
      {"silent peer", false, timed_out, timed_out},
      {"peer answers probes but never speaks the stream", true, "deadline has elapsed",
       "Failed to connect KCP stream: deadline has elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    asio::io_context io;
    auto ours = bound(io);
    auto peer = bound(io);
    ours->connect(peer->local_endpoint());
    peer->connect(ours->local_endpoint());
    // The peer runs on the same loop, so its answer is there before the clock moves far.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Bytes buf(2048);
          for (;;) {
            auto [ec, n] = co_await peer->async_receive(asio::buffer(buf), kTuple);
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec || !c.peer_answers_probes || n != 12 || buf[3] != '?') continue;
            buf[3] = '!';
            co_await peer->async_send(asio::buffer(buf.data(), 12), kTuple);
          }
        },
        asio::detached);
    test_support::ManualClock clock;
    auto r = drive(io, clock, [&]() -> asio::awaitable<wyq_common::Result<client::PunchedStream>> {
      auto punched = co_await client::udp_punch_connect("UDP", 1000, ours, {}, clock);
      peer->close();
      co_return punched;
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(logs.count(c.logged), 1u);
  }
}

}  // namespace
