// The reliable stream over UDP on 127.0.0.1, through a relay that drops and
// reorders datagrams with a fixed seed.

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manual_clock.h"
#include "udp_relay.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"

namespace {

using kcp_stream::Bytes;
using kcp_stream::Endpoint;
using kcp_stream::EndpointTimings;
using kcp_stream::KcpStream;
using wyq_common::Result;
using namespace std::chrono_literals;

// gtest's ASSERT_ macros return, which a coroutine cannot.
#define CO_ASSERT_TRUE(c)             \
  do {                                \
    const bool ok_ = static_cast<bool>(c); \
    EXPECT_TRUE(ok_) << #c;           \
    if (!ok_) co_return;              \
  } while (0)
// Both macros leave with a bare co_return, so they fit only coroutines that return no value.
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
// Makes an operation return its error code along with its result instead of throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The value depends on the position, so bytes that are lost, repeated or out of order show up in a
// comparison: pattern(0) is 0 and pattern(1) is 187. Starting at another offset gives each
// direction its own data.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Runs `body` on the context until it finishes; fails the test after `limit`.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s) {
  bool done = false;
  std::exception_ptr error;
  // The coroutine reaches its captures through the lambda stored in body, which therefore has to
  // stay alive in this frame while the context runs.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) io.run_for(50ms);
  ASSERT_TRUE(done) << "timed out";
  // An exception from the coroutine is kept by the handler and thrown again here, in the test's
  // own call.
  if (error) std::rethrow_exception(error);
}

// As run, with `clock` as simulated time: whenever the context has nothing left to
// run, the clock jumps to the earliest wait. A datagram on loopback is queued on the
// receiving socket as it is sent, so none is in flight at such a moment, and a wait
// on the clock returns only once everything it leaves time for has happened.
void simulate(asio::io_context& io, test_support::ManualClock& clock, std::function<asio::awaitable<void>()> body,
              std::chrono::seconds limit = 30s) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  // The limit is in real time, so a body that hangs is stopped however far the simulated clock has
  // moved.
  const auto until = std::chrono::steady_clock::now() + limit;
  int idle = 0;
  while (!done && std::chrono::steady_clock::now() < until) {
    // Handlers that ran may have made others ready, so the clock stays put until poll finds
    // nothing.
    if (io.poll() > 0) {
      idle = 0;
      continue;
    }
    // Twice idle in a row: the second pass has looked at the sockets again.
    if (++idle < 2) continue;
    if (auto due = clock.next_due(0ms)) {
      // Jumps exactly to the earliest wait. Going further would let several timers expire together
      // and lose their order.
      clock.advance_to(*due);
    } else {
      io.run_one_for(1ms);  // waiting on something outside the clock
    }
    // The jump may have woken waiters, so two idle passes are needed again before the next one.
    idle = 0;
  }
  ASSERT_TRUE(done) << "timed out";
  if (error) std::rethrow_exception(error);
}

// Runs the context for `d` of simulated time.
void spin(asio::io_context& io, test_support::ManualClock& clock, std::chrono::milliseconds d) {
  // The wait is itself a timer on the clock, so timers due before it fire first, in their order.
  simulate(io, clock, [&]() -> asio::awaitable<void> { co_await clock.wait_for(d); });
}

// write_some may take only part of the data, so the rest is offered again until nothing is left.
// The data is a view, which the caller must keep alive until this finishes.
asio::awaitable<wyq_common::IoResult<void>> write_all(KcpStream& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n) co_return std::unexpected(n.error());
    // A write that takes nothing would repeat without end, so it is turned into an error.
    if (*n == 0) co_return std::unexpected(std::make_error_code(std::errc::io_error));
    data = data.subspan(*n);
  }
  co_return wyq_common::IoResult<void>{};
}

// Reads until `total` bytes or the end; returns the count, or an error.
asio::awaitable<wyq_common::IoResult<Bytes>> read_up_to(KcpStream& s, size_t total) {
  // The bytes themselves are returned. There can be more than total, because a read takes up to
  // 65536 bytes and all of them are appended.
  Bytes got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < total) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    // A read of zero bytes is the peer's end. It yields a shorter result, not an error, so callers
    // compare the content or length.
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

// Two UDP sockets joined through the relay, each connected to its relay side.
struct Link {
  Link(asio::io_context& io, test_support::RelayProfile profile) : Link(io, io.get_executor(), profile) {}
  // The relay can have an executor other than that of the sockets: the test with several threads
  // passes a strand, so the relay's handlers do not run side by side.
  Link(asio::io_context& io, asio::any_io_executor relay_ex, test_support::RelayProfile profile)
      : relay(relay_ex, profile) {
    auto sockets = test_support::join_through(relay, io);
    client = std::move(sockets.client);
    server = std::move(sockets.server);
  }
  test_support::UdpRelay relay;
  KcpStream::Socket client;
  KcpStream::Socket server;
};

// A side that failed to open stays null. Tests check both before they use either.
struct Pair {
  std::unique_ptr<KcpStream> client;
  std::unique_ptr<KcpStream> server;
};

asio::awaitable<Pair> open_pair(asio::io_context& io, Link& link, EndpointTimings timings = {},
                                wyq_common::WaitClock& clock = wyq_common::steady_wait_clock()) {
  using namespace asio::experimental::awaitable_operators;
  // Both endpoints get the same timings and clock, so a simulated clock governs the two sides
  // together.
  auto ex = io.get_executor();
  auto server_ep = Endpoint::create(ex, kcp_stream::params_factory_from_options(), timings, clock);
  auto client_ep = Endpoint::create(ex, kcp_stream::params_factory_from_options(), timings, clock);
  // Both sides must run at once, since each waits for the other's packets; one after the other,
  // the first would wait out its 10000 ms. Failures come back as values, so one side failing does
  // not cancel the other.
  auto [accepted, connected] = co_await (KcpStream::accept(server_ep, link.server, std::nullopt, 10000) &&
                                         KcpStream::connect(client_ep, link.client, std::nullopt, 10000));
  EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().what());
  EXPECT_TRUE(connected) << (connected ? "" : connected.error().what());
  Pair pair;
  if (accepted) pair.server = std::move(*accepted);
  if (connected) pair.client = std::move(*connected);
  co_return pair;
}

// The header has 14 bytes: three 32-bit numbers, lowest byte first, then the flags. kAck | kData
// is 2 | 8, hence the 10 at index 12.
TEST(KcpHeader, EncodesLittleEndianAndRefusesWhatIsNotAPacket) {
  uint8_t buf[kcp_stream::kHeaderSize];
  kcp_stream::encode_header({0x04030201, 0x08070605, 0x0c0b0a09, kcp_stream::kAck | kcp_stream::kData}, buf);
  const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 0};
  EXPECT_TRUE(std::equal(std::begin(buf), std::end(buf), std::begin(want)));
  EXPECT_EQ(kcp_stream::decode_header(buf), (kcp_stream::PacketHeader{0x04030201, 0x08070605, 0x0c0b0a09, 10}));

  // One byte short of a header.
  EXPECT_FALSE(kcp_stream::decode_header(std::span<const uint8_t>(buf, 13)));
  // The last byte has to be zero; any other value set here makes a packet of full length invalid.
  buf[13] = 1;
  EXPECT_FALSE(kcp_stream::decode_header(buf));
}

class KcpOptions : public test::TempHome {};

TEST_F(KcpOptions, CongestionControlOnlyForExactlyY) {
  // The defaults are fixed here because other tests build on them: an MTU of 1200 bounds the
  // datagram sizes seen at the relay.
  const auto base = kcp_stream::default_params();
  EXPECT_EQ(base.mtu, 1200u);
  EXPECT_EQ(base.send_window, 1024u);
  EXPECT_EQ(base.receive_window, 1024u);
  EXPECT_TRUE(base.no_delay);
  EXPECT_EQ(base.interval, 10u);
  EXPECT_EQ(base.fast_resend, 2u);
  EXPECT_TRUE(base.stream);
  EXPECT_FALSE(base.congestion_control);

  struct Case {
    const char* value;
    bool on;
  };
  // The comparison is exact: a lower-case "y" leaves congestion control off, as an empty value
  // does.
  for (const Case c : {Case{"", false}, Case{"y", false}, Case{"N", false}, Case{"Y", true}}) {
    wyq_common::config::Config::set_option("allow-kcp-congestion-control", c.value);
    // The option is read when the factory is made. It is then flipped to the opposite, so a
    // factory that read it at each call would give the wrong answer.
    auto factory = kcp_stream::params_factory_from_options();
    // Later changes of the option do not reach an endpoint already set up.
    wyq_common::config::Config::set_option("allow-kcp-congestion-control", c.on ? "N" : "Y");
    EXPECT_EQ(factory(7).congestion_control, c.on) << "value '" << c.value << "'";
  }
}

TEST_F(KcpOptions, StreamsUseTheOptionOfTheirEndpoint) {
  asio::io_context io;
  Link link(io, {});
  // Must come before open_pair, which builds the factories from the options.
  wyq_common::config::Config::set_option("allow-kcp-congestion-control", "Y");
  run(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await open_pair(io, link);
    if (!pair.client || !pair.server) co_return;
    EXPECT_TRUE(pair.client->params().congestion_control);
    EXPECT_TRUE(pair.server->params().congestion_control);
  });
}

TEST(KcpStreamRelay, HandshakeAndTransferThroughALossyReorderingRelay) {
  asio::io_context io;
  // One datagram in ten is dropped and one in ten reordered, on average. The seed makes the
  // relay's choices repeatable.
  Link link(io, {.loss = 0.1, .reorder = 0.1, .seed = 42});
  constexpr size_t kTotal = 1 << 20;
  run(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto pair = co_await open_pair(io, link);
    if (!pair.client || !pair.server) co_return;
    // 1 MiB goes up and 256 KiB comes back. The second pattern starts at 7, so data echoed from
    // the wrong direction would not match.
    Bytes data(kTotal);
    for (size_t i = 0; i < kTotal; ++i) data[i] = pattern(i);
    Bytes back(kTotal / 4);
    for (size_t i = 0; i < back.size(); ++i) back[i] = pattern(i + 7);
    // Both directions at once.
    auto [sent, got, sent_back, got_back] =
        co_await (write_all(*pair.client, data) && read_up_to(*pair.server, kTotal) &&
                  write_all(*pair.server, back) && read_up_to(*pair.client, back.size()));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(sent_back);
    CO_ASSERT_TRUE(got);
    CO_ASSERT_TRUE(got_back);
    EXPECT_TRUE(*got == data);
    EXPECT_TRUE(*got_back == back);
  });
  const auto& up = link.relay.from_client();
  const auto& down = link.relay.from_server();
  // Without at least one loss and one swap the transfer would prove nothing about recovery.
  EXPECT_GT(up.dropped, 0u);
  EXPECT_GT(up.reordered, 0u);
  ASSERT_FALSE(up.flags.empty());
  ASSERT_FALSE(down.flags.empty());
  // SYN first (repeated while unanswered), answered by SYN|ACK, then ACK|DATA.
  EXPECT_EQ(up.flags.front(), 1);
  EXPECT_EQ(down.flags.front(), 3);
  // The first SYN may be lost and sent again, so its repeats, flag value 1, are skipped before
  // looking at what the client sends next.
  const auto first_other = std::find_if(up.flags.begin(), up.flags.end(), [](uint8_t f) { return f != 1; });
  ASSERT_NE(first_other, up.flags.end());
  EXPECT_EQ(*first_other, 10);
  // The MTU of 1200 plus the 14-byte packet header.
  EXPECT_LE(up.max_size, 1214u);
  EXPECT_LE(down.max_size, 1214u);
  EXPECT_GT(up.max_size, 1200u);  // full segments were packed
}

TEST(KcpStreamRelay, FramedStreamCarriesFramesOverIt) {
  asio::io_context io;
  Link link(io, {.loss = 0.05, .reorder = 0.05, .seed = 3});
  run(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await open_pair(io, link);
    if (!pair.client || !pair.server) co_return;
    // The addresses are taken first because the streams are moved away in the lines below.
    const auto client_local = pair.client->framed_local_addr();
    const auto server_local = pair.server->framed_local_addr();
    wyq_common::FramedStream client(std::move(pair.client), client_local);
    wyq_common::FramedStream server(std::move(pair.server), server_local);
    EXPECT_EQ(client.local_addr().port(), link.client->local_endpoint().port());
    std::vector<Bytes> frames;
    // An MTU of 1200 less KCP's own 24-byte header leaves 1176 bytes for a segment, so the sizes
    // lie on both sides of that edge. The empty frame has to arrive as a frame and not as the end
    // of the stream, and the largest one needs many segments.
    for (size_t size : {0u, 1u, 1175u, 1176u, 1177u, 70000u}) {
      Bytes f(size);
      for (size_t i = 0; i < size; ++i) f[i] = pattern(i + size);
      frames.push_back(f);
    }
    // All frames are sent before the first is read, so the receiving side has to keep their
    // boundaries and order.
    for (const auto& f : frames) EXPECT_TRUE(co_await client.send_plain(f));
    for (const auto& f : frames) {
      auto got = co_await server.next();
      CO_ASSERT_TRUE(got && *got);
      EXPECT_TRUE(**got == f) << f.size();
    }
  });
}

TEST(KcpStreamRelay, AStreamOverItDrainsBeforeTheLinkGoes) {
  asio::io_context io;
  Link link(io, {.loss = 0.1, .reorder = 0.1, .seed = 5});
  run(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await open_pair(io, link);
    if (!pair.client || !pair.server) co_return;
    const auto client_local = pair.client->framed_local_addr();
    const auto server_local = pair.server->framed_local_addr();
    wyq_common::Stream client(wyq_common::FramedStream(std::move(pair.client), client_local));
    wyq_common::FramedStream server(std::move(pair.server), server_local);
    // A stream built from a FramedStream reports Tcp even when KCP carries it.
    EXPECT_EQ(client.kind(), wyq_common::Stream::Kind::Tcp);
    const Bytes frame(60000, 7);
    EXPECT_TRUE(co_await client.send_bytes(frame));
    // Sending only queues the frame. drain waits up to 10 s until the peer has acknowledged it,
    // which with losses may take several retransmissions.
    EXPECT_TRUE(co_await client.drain(10s));
    // Acknowledged means held by the peer: nothing more has to cross.
    link.relay.stop();
    // The relay no longer forwards anything, so this frame can come only from what the server side
    // already holds.
    auto got = co_await server.next();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == frame);
  });
}

// The server runs its sessions on a runtime of several threads: the endpoints'
// tasks and the streams' users must not run at the same time.
TEST(KcpStreamThreads, TransferBothWaysOnARuntimeOfSeveralThreads) {
  asio::io_context io(4);
  Link link(io, asio::make_strand(io), {.loss = 0.05, .reorder = 0.05, .seed = 11});
  // Keeps run() from returning in the threads before the first coroutine has been started.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  // Has to be called on every way out of the test: destroying a thread that has not been joined
  // ends the process.
  auto finish = [&] {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };
  auto opened = asio::co_spawn(asio::make_strand(io), open_pair(io, link), asio::use_future);
  if (opened.wait_for(20s) != std::future_status::ready) {
    finish();
    FAIL() << "the streams did not open";
  }
  // get also rethrows an exception from open_pair. The wait above has shown that it will not
  // block.
  Pair pair = opened.get();
  if (!pair.client || !pair.server) return finish();
  // 4 MiB in one direction and 2 MiB in the other, long enough for the four threads to overlap.
  constexpr size_t kTotal = 4 << 20;
  Bytes data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = pattern(i);
  Bytes back(kTotal / 2);
  for (size_t i = 0; i < back.size(); ++i) back[i] = pattern(i + 5);
  using namespace asio::experimental::awaitable_operators;
  // Each side on its own endpoint's strand, both directions at once.
  auto client_side = [&]() -> asio::awaitable<bool> {
    auto [sent, got] = co_await (write_all(*pair.client, data) && read_up_to(*pair.client, back.size()));
    co_return sent && got && *got == back;
  };
  auto server_side = [&]() -> asio::awaitable<bool> {
    auto [got, sent] = co_await (read_up_to(*pair.server, kTotal) && write_all(*pair.server, back));
    co_return sent && got && *got == data;
  };
  // Spawned on the stream's own executor, so reads and writes take turns with the endpoint's tasks
  // instead of running beside them.
  auto client_done = asio::co_spawn(pair.client->get_executor(), client_side(), asio::use_future);
  auto server_done = asio::co_spawn(pair.server->get_executor(), server_side(), asio::use_future);
  // The waits follow each other, so together they may last up to 120 s.
  const bool in_time = client_done.wait_for(60s) == std::future_status::ready &&
                       server_done.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(in_time);
  // get would block without limit on a side that has not finished.
  if (in_time) {
    EXPECT_TRUE(client_done.get());
    EXPECT_TRUE(server_done.get());
  }
  // The streams end on their strands, as the server's sessions end them.
  auto drop = [](std::unique_ptr<KcpStream> s) -> asio::awaitable<void> {
    s.reset();
    co_return;
  };
  // The executors are copied out before the pointers are moved, since afterwards they could no
  // longer be asked for.
  auto client_ex = pair.client->get_executor();
  auto server_ex = pair.server->get_executor();
  // Waits until the stream is destroyed, because finish stops the context and what is still queued
  // would not run.
  asio::co_spawn(client_ex, drop(std::move(pair.client)), asio::use_future).wait_for(5s);
  asio::co_spawn(server_ex, drop(std::move(pair.server)), asio::use_future).wait_for(5s);
  finish();
}

TEST(KcpStreamRelay, DatagramsShorterThanTheHeaderAreIgnored) {
  asio::io_context io;
  test_support::ManualClock clock;
  Link link(io, {});
  simulate(io, clock, [&]() -> asio::awaitable<void> {
    auto pair = co_await open_pair(io, link, {}, clock);
    if (!pair.client || !pair.server) co_return;
    // Lets the traffic of the handshake settle, so that the counters read next change only through
    // the injected datagrams.
    co_await clock.wait_for(50ms);
    const auto before = pair.server->endpoint().stats();
    link.relay.inject_to_server(Bytes(13, 0xAB));
    co_await clock.wait_for(50ms);
    // 13 bytes are one short of a header and are discarded before the endpoint counts them.
    EXPECT_EQ(pair.server->endpoint().stats().datagrams, before.datagrams);
    // A 14-byte datagram reaches the endpoint, which finds no connection for it.
    link.relay.inject_to_server(Bytes(14, 0));
    co_await clock.wait_for(50ms);
    // Fourteen zero bytes form a valid header, so the datagram is counted and then found to belong
    // to no connection.
    EXPECT_EQ(pair.server->endpoint().stats().datagrams, before.datagrams + 1);
    EXPECT_EQ(pair.server->endpoint().stats().unmatched, before.unmatched + 1);
    // The connection is unharmed.
    const Bytes hello{1, 2, 3};
    EXPECT_TRUE(co_await write_all(*pair.client, hello));
    auto got = co_await read_up_to(*pair.server, 3);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);
  });
}

TEST(KcpStreamRelay, DroppingAStreamEndsItsIoLoopAndThePeerSeesTheEnd) {
  // Created before the streams so that it sees their messages from the start.
  wyq_common::log::Capture capture;
  asio::io_context io;
  test_support::ManualClock clock;
  Link link(io, {});
  simulate(io, clock, [&]() -> asio::awaitable<void> {
    auto pair = co_await open_pair(io, link, {}, clock);
    if (!pair.client || !pair.server) co_return;
    EXPECT_EQ(capture.count("KCP io loop received stop signal"), 0u);
    pair.server.reset();
    // Destroying the stream only signals the loop, which needs a turn on the context to notice and
    // log it.
    co_await clock.wait_for(50ms);
    EXPECT_EQ(capture.count("KCP io loop received stop signal"), 1u);
    // The RST ends the peer's reads; its writes fail.
    auto got = co_await read_up_to(*pair.client, 1);
    CO_ASSERT_TRUE(got);
    // An empty result without an error: to the reader an RST looks like a normal end.
    EXPECT_TRUE(got->empty());
    const Bytes one{1};
    EXPECT_FALSE(co_await pair.client->write_some(one));
  });
}

TEST(KcpStreamRelay, ShutdownDeliversEverythingThenTheEnd) {
  asio::io_context io;
  Link link(io, {.loss = 0.1, .reorder = 0.1, .seed = 7});
  run(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto pair = co_await open_pair(io, link);
    if (!pair.client || !pair.server) co_return;
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
    auto writer = [&]() -> asio::awaitable<bool> {
      const bool ok = static_cast<bool>(co_await write_all(*pair.client, data));
      // Called once the last write has been accepted, while much of the data may still be on its
      // way. It must not cut off what is queued.
      co_await pair.client->shutdown();
      co_return ok;
    };
    // Reads past the length: the end must come from the FIN.
    auto [ok, got] = co_await (writer() && read_up_to(*pair.server, data.size() + 1));
    EXPECT_TRUE(ok);
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data);
    const Bytes one{1};
    // After a shutdown the sending side refuses further data.
    EXPECT_FALSE(co_await pair.client->write_some(one));
  });
}

TEST(KcpStreamRelay, SilentPeerFailsReadsWithATimeOut) {
  asio::io_context io;
  test_support::ManualClock clock;
  Link link(io, {});
  EndpointTimings timings;
  // Six keep-alives fit into one idle period, so a connection with a live peer is not taken for
  // dead.
  timings.keepalive = 50ms;
  timings.idle_timeout = 300ms;
  simulate(io, clock, [&]() -> asio::awaitable<void> {
    auto pair = co_await open_pair(io, link, timings, clock);
    if (!pair.client || !pair.server) co_return;
    // Keep-alives hold an idle connection open.
    co_await clock.wait_for(600ms);
    const Bytes hello{9};
    EXPECT_TRUE(co_await write_all(*pair.client, hello));
    auto got = co_await read_up_to(*pair.server, 1);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);
    // Changes the profile of the running relay: from here on every datagram is lost, in both
    // directions.
    link.relay.profile().loss = 1.0;
    const auto start = clock.now();
    auto failed = co_await read_up_to(*pair.client, 1);
    CO_ASSERT_FALSE(failed);
    // Silence has to show up as an error, unlike an RST or a FIN, which end the reads without one.
    EXPECT_EQ(failed.error(), std::make_error_code(std::errc::timed_out));
    EXPECT_LT(clock.now() - start, 2s);
  });
}

TEST(KcpStreamAccept, WithoutAPeerEndsAtTheTimeOutAndStopsTheIoLoop) {
  wyq_common::log::Capture capture;
  asio::io_context io;
  test_support::ManualClock clock;
  Link link(io, {});
  simulate(io, clock, [&]() -> asio::awaitable<void> {
    // Held in a variable because the same endpoint is offered to accept a second time below.
    auto ep = Endpoint::create(io.get_executor(), kcp_stream::params_factory_from_options(), {}, clock);
    const auto start = clock.now();
    auto r = co_await KcpStream::accept(ep, link.server, std::nullopt, 150);
    const auto took = clock.now() - start;
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "deadline has elapsed");
    // The time-out is 150 ms of simulated time; the bound leaves 10 ms for rounding.
    EXPECT_GE(took, 140ms);
    // Gives the loop a turn to receive its stop signal after accept has returned.
    co_await clock.wait_for(20ms);
    EXPECT_EQ(capture.count("KCP io loop received stop signal"), 1u);
    // The endpoint's output can be taken only once.
    auto again = co_await KcpStream::accept(ep, link.server, std::nullopt, 150);
    CO_ASSERT_FALSE(again);
    // The failed first call has already used up the output, so this one fails at once for another
    // reason than the time-out.
    EXPECT_EQ(again.error().what(), "Failed to get output receiver");
  });
}

TEST(KcpStreamAccept, FirstDatagramIsHandedInWhenLongEnough) {
  asio::io_context io;
  test_support::ManualClock clock;
  Link link(io, {});
  simulate(io, clock, [&]() -> asio::awaitable<void> {
    // The SYN is taken off the socket by the caller (as a punch does) and passed in.
    auto client_ep = Endpoint::create(io.get_executor(), kcp_stream::params_factory_from_options(), {}, clock);
    auto server_ep = Endpoint::create(io.get_executor(), kcp_stream::params_factory_from_options(), {}, clock);
    std::optional<Bytes> first;
    // Started before connect, while accept waits until first is set, so no one else receives on
    // the server socket and takes the SYN.
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(1500);
      auto [ec, n] = co_await link.server->async_receive(asio::buffer(buf), kTuple);
      // Cut to the length received, since accept is to get the datagram and not the whole buffer.
      buf.resize(n);
      first = buf;
    };
    asio::co_spawn(io, reader(), asio::detached);
    std::unique_ptr<KcpStream> client;
    // Runs beside the body because connect cannot finish until the server below has answered.
    asio::co_spawn(io, KcpStream::connect(client_ep, link.client, std::nullopt, 5000),
                   [&](std::exception_ptr, Result<std::unique_ptr<KcpStream>> r) {
                     if (r) client = std::move(*r);
                   });
    while (!first) co_await clock.wait_for(5ms);
    // The flags follow the three 4-byte numbers, so they are at index 12.
    EXPECT_EQ((*first)[12], kcp_stream::kSyn);
    auto server = co_await KcpStream::accept(server_ep, link.server, first, 5000);
    CO_ASSERT_TRUE(server);
    // The SYN passed in counts as a datagram of the endpoint although it did not arrive through
    // the loop's own receive.
    EXPECT_GE(server_ep->stats().datagrams, 1u);
    while (!client) co_await clock.wait_for(5ms);
  });
}

TEST(KcpIoLoop, SendFailuresAreThrottledAndAClosedInputDoesNotEndTheLoop) {
  wyq_common::log::Capture capture;
  asio::io_context io;
  test_support::ManualClock clock;
  // Not connected: every send fails.
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto input = std::make_shared<kcp_stream::DatagramChannel>(io.get_executor(), 4);
  // Room for 200, so all 50 datagrams can be queued before the loop starts.
  auto output = std::make_shared<kcp_stream::DatagramChannel>(io.get_executor(), 200);
  auto stop = std::make_shared<kcp_stream::StopChannel>(io.get_executor(), 1);
  // Closed from the start: the loop must treat this as no reason to stop.
  input->close();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(output->try_send(std::error_code{}, Bytes(20, 1)));
  bool ended = false;
  asio::co_spawn(io, KcpStream::io_loop(socket, input, output, stop, clock), [&](std::exception_ptr) { ended = true; });
  // 50 failures, 10 ms apart.
  spin(io, clock, 700ms);
  // The first failure is logged at once, with a count of one. The other 49 fall within the
  // following half second and must add no message, which the next line checks.
  EXPECT_EQ(capture.count_containing("KCP send error x1 (treated as loss), last: "), 1u);
  EXPECT_EQ(capture.count_containing("KCP send error"), 1u);
  // Datagrams for a closed input are dropped, the loop goes on.
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Gives the loop something to receive, so that it tries to pass a datagram to the closed input.
  peer.send_to(asio::buffer(Bytes(20, 2)), socket->local_endpoint());
  spin(io, clock, 50ms);
  // Checked before the stop signal is sent, so the end seen below can be put down to that signal.
  EXPECT_FALSE(ended);
  {
    // The sender signals when it is destroyed, which is why it has a block of its own.
    kcp_stream::StopSender sender(stop);
  }
  spin(io, clock, 50ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(capture.count("KCP io loop received stop signal"), 1u);
}

}  // namespace
