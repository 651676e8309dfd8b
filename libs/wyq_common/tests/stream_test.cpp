#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "temp_home.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/tcp/connect_addresses.h"
#include "wyq_common/timeout.h"
#include "wyq_common/webrtc/webrtc_stream.h"

namespace {

using wyq_common::Bytes;
using wyq_common::IoErrorKind;
using wyq_common::NextItem;
using wyq_common::tcp::FramedStream;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

Bytes framed(const Bytes& payload) {
  Bytes out;
  wyq_common::bytes_codec::BytesCodec codec;
  EXPECT_TRUE(codec.encode(payload, out));
  return out;
}

struct Scripted {
  asio::io_context io;
  test::ScriptedTransport* wire = nullptr;
  std::optional<FramedStream> stream;

  Scripted() {
    auto t = std::make_unique<test::ScriptedTransport>(io.get_executor());
    wire = t.get();
    stream.emplace(std::move(t), wyq_common::TcpEndpoint());
  }
  NextItem next() { return test::run(io, stream->next()); }
  NextItem next_timeout(uint64_t ms) { return test::run(io, stream->next_timeout(ms)); }
};

std::string error_of(const NextItem& item) {
  if (!item) return "<end>";
  if (*item) return "<frame>";
  return item->error().message;
}

TEST(FramedStream, FramesArrivingInAnyChunkingComeOutWhole) {
  const std::vector<size_t> sizes = {0, 1, 63, 64, 16383, 16384, 70000};
  Bytes wire;
  for (size_t n : sizes) {
    auto f = framed(pattern(n));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    Scripted s;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      s.wire->reads.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                 wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + chunk)));
    }
    for (size_t n : sizes) {
      auto item = s.next();
      ASSERT_TRUE(item && *item) << error_of(item);
      EXPECT_EQ(**item, pattern(n));
    }
    EXPECT_FALSE(s.next().has_value());
  }
}

TEST(FramedStream, EndInsideAFrameThenEnd) {
  for (Bytes partial : {Bytes{0x05}, Bytes{0x11, 0x00} /* 2-byte header cut */, Bytes{0x0c, 'a'}}) {
    Scripted s;
    s.wire->reads.push_back(partial);
    auto item = s.next();
    EXPECT_EQ(error_of(item), "bytes remaining on stream");
    EXPECT_EQ(item->error().kind, IoErrorKind::Other);
    EXPECT_FALSE(s.next().has_value());
  }
}

TEST(FramedStream, TooBigPacketThenEnd) {
  Scripted s;
  s.stream->set_frame_limit(131072);
  s.wire->reads.push_back(framed(pattern(131073)));
  EXPECT_EQ(error_of(s.next()), "Too big packet");
  EXPECT_FALSE(s.next().has_value());
}

TEST(FramedStream, NextTimeoutKeepsAPartialFrameAndReturnsABufferedOneAtZero) {
  Scripted s;
  s.wire->end_after_script = false;
  auto f = framed(pattern(100));
  s.wire->reads.emplace_back(f.begin(), f.begin() + 40);
  EXPECT_FALSE(s.next_timeout(20).has_value());  // nothing complete in time
  s.wire->reads.emplace_back(f.begin() + 40, f.end());
  s.wire->reads.push_back(framed(pattern(5)));
  s.wire->reads.push_back(framed(pattern(6)));
  auto first = s.next_timeout(1000);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, pattern(100));
  // Both small frames came in one read: the second is ready even at 0 ms.
  auto second = s.next_timeout(0);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, pattern(5));
  auto third = s.next_timeout(0);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, pattern(6));
  EXPECT_FALSE(s.next_timeout(0).has_value());  // idle: the end at once
}

// Large frames in progress take their buffers from one budget shared by every
// stream: past it, the next large frame ends its own stream and no other.
TEST(FramedStream, LargeFramesInProgressShareOneBudget) {
  constexpr size_t kFrame = 3u << 20;
  wyq_common::tcp::FrameBudget budget(6u << 20);
  const Bytes whole = framed(pattern(kFrame));
  const size_t part = whole.size() - 4096;
  std::vector<std::unique_ptr<Scripted>> streams;
  for (int i = 0; i < 3; ++i) {
    auto& s = *streams.emplace_back(std::make_unique<Scripted>());
    s.stream->set_frame_limit(97u << 20);
    s.stream->set_frame_budget(budget);
    s.wire->end_after_script = false;
    s.wire->reads.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(part));
  }
  EXPECT_FALSE(streams[0]->next_timeout(300).has_value());
  EXPECT_EQ(budget.used(), kFrame) << "a frame of known length takes its own size, not the next power of two";
  EXPECT_FALSE(streams[1]->next_timeout(300).has_value());
  EXPECT_EQ(budget.used(), 2 * kFrame);
  EXPECT_EQ(error_of(streams[2]->next_timeout(300)), "Frame memory budget exhausted");
  EXPECT_EQ(budget.used(), 2 * kFrame);
  // The first frame completes: its buffer goes back to the budget.
  streams[0]->wire->reads.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(part), whole.end());
  streams[0]->wire->reads.push_back(framed(pattern(10)));
  auto first = streams[0]->next_timeout(1000);
  ASSERT_TRUE(first && *first) << error_of(first);
  EXPECT_EQ(**first, pattern(kFrame));
  EXPECT_EQ(budget.used(), kFrame);
  auto small = streams[0]->next_timeout(0);
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, pattern(10));
  // A stream that ends mid-frame gives its share back too.
  streams[1].reset();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(FramedStream, SendTimeoutAgainstATransportThatTakesNothing) {
  Scripted s;
  s.wire->stall_writes = true;
  s.stream->set_send_timeout(1);
  auto r = test::run(s.io, s.stream->send_plain(pattern(10)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
}

TEST(FramedStream, KeyedStreamSealsSendBytesButNotSendPlain) {
  Scripted s;
  wyq_common::tcp::SessionKey key{};
  key.fill(9);
  s.stream->set_key(wyq_common::tcp::Encrypt(key));
  ASSERT_TRUE(test::run(s.io, s.stream->send_plain(pattern(20))));
  EXPECT_EQ(s.wire->written, framed(pattern(20)));
  s.wire->written.clear();
  ASSERT_TRUE(test::run(s.io, s.stream->send_bytes(pattern(20))));
  ASSERT_EQ(s.wire->written.size(), 1 + 36u);
  // The first sealed frame uses counter 1.
  std::array<uint8_t, 24> nonce{};
  nonce[0] = 1;
  Bytes plain(20);
  EXPECT_EQ(crypto_secretbox_open_easy(plain.data(), s.wire->written.data() + 1, 36, nonce.data(), key.data()), 0);
  EXPECT_EQ(plain, pattern(20));
}

TEST(FramedStream, ADecryptionErrorLeavesTheStreamReadable) {
  Scripted s;
  wyq_common::tcp::SessionKey key{};
  key.fill(3);
  wyq_common::tcp::Encrypt sender(key);
  s.stream->set_key(wyq_common::tcp::Encrypt(key));
  Bytes garbage = pattern(30);
  s.wire->reads.push_back(framed(garbage));                         // counter 1: fails
  s.wire->reads.push_back(framed({}));                              // heartbeat passes unopened
  sender.send_counter = 1;                                          // the sender's frame 1 was lost
  s.wire->reads.push_back(framed(sender.encrypt(pattern(8))));      // counter 2: opens
  EXPECT_EQ(error_of(s.next()), "decryption error");
  auto heartbeat = s.next();
  ASSERT_TRUE(heartbeat && *heartbeat);
  EXPECT_TRUE((*heartbeat)->empty());
  auto good = s.next();
  ASSERT_TRUE(good && *good) << error_of(good);
  EXPECT_EQ(**good, pattern(8));
}

TEST(FramedStream, RawModeSendsBareBytesAndReadsPieces) {
  Scripted s;
  s.stream->set_key(wyq_common::tcp::Encrypt(wyq_common::tcp::SessionKey{}));
  s.stream->set_raw();
  EXPECT_FALSE(s.stream->has_key());
  ASSERT_TRUE(test::run(s.io, s.stream->send_bytes(pattern(5))));
  EXPECT_EQ(s.wire->written, pattern(5));
  s.wire->reads.push_back({1, 2, 3});
  s.wire->reads.push_back({4});
  auto a = s.next();
  auto b = s.next();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, (Bytes{1, 2, 3}));
  EXPECT_EQ(**b, (Bytes{4}));
}

TEST(FramedStream, OverflowIsRefusedBeforeAnythingIsWritten) {
  Scripted s;
  Bytes huge;
  huge.resize(size_t{1} << 30);
  auto r = test::run(s.io, s.stream->send_plain(std::move(huge)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_TRUE(s.wire->written.empty());
}

// ---- time-out helper ----

asio::awaitable<wyq_common::Result<int>> ready_now() { co_return 7; }
asio::awaitable<wyq_common::Result<int>> after(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return wyq_common::make_error(ec.message());
  co_return 8;
}

TEST(Timeout, AFinishedOperationWinsEvenAtZero) {
  asio::io_context io;
  auto r = test::run(io, wyq_common::timeout(0, ready_now()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  auto late = test::run(io, wyq_common::timeout(0, after(std::chrono::milliseconds(50))));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "deadline has elapsed");
  auto in_time = test::run(io, wyq_common::timeout(2000, after(std::chrono::milliseconds(5))));
  ASSERT_TRUE(in_time);
  EXPECT_EQ(*in_time, 8);
}

// The root tasks of the server's loop are spawned from one another: each gets a
// strand of its own on the loop, not one that takes turns with its parent.
TEST(OwnStrand, IsMadeOnTheLoopBeneathTheCallersStrands) {
  asio::io_context io;
  const asio::any_io_executor loop = io.get_executor();
  const auto parent = wyq_common::own_strand(loop);
  EXPECT_EQ(parent.get_inner_executor(), loop);
  const auto child = wyq_common::own_strand(parent);
  EXPECT_EQ(child.get_inner_executor(), loop);
  EXPECT_NE(child, parent);
  const auto nested = wyq_common::own_strand(asio::make_strand(asio::any_io_executor(parent)));
  EXPECT_EQ(nested.get_inner_executor(), loop);
}

// The server's runtime is one io_context run by several threads. A deadline that
// comes as the operation starts or moves between waits must not run beside it:
// that ended the process (an operation cancelled inside its own start) or broke
// the heap.
TEST(Timeout, ADeadlineOnARuntimeOfSeveralThreadsTakesTurnsWithTheOperation) {
  test::ThreadedLoop loop;
  auto& io = loop.io();
  constexpr int kTasks = 8;
  constexpr int kRounds = 10000;
  std::atomic<int> ended{0}, elapsed{0};
  const auto brief = []() -> asio::awaitable<wyq_common::Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return wyq_common::make_error(ec.message());
    co_return 8;
  };
  for (int k = 0; k < kTasks; ++k) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto r = co_await wyq_common::timeout(i % 2, brief());
            if (!r) {
              EXPECT_EQ(r.error().message, "deadline has elapsed");
              elapsed.fetch_add(1);
            }
          }
        },
        [&](std::exception_ptr e) {
          EXPECT_FALSE(e);
          ended.fetch_add(1);
        });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended.load() < kTasks && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended.load(), kTasks);
  EXPECT_GT(elapsed.load(), 0) << "no deadline came first";
  loop.stop();
}

TEST(Timeout, TheLargestValueWaitsAsIfUnbounded) {
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = wyq_common::detail::deadline_after(UINT64_MAX);
  EXPECT_GT(deadline, before + std::chrono::hours(24 * 365 * 29));
  asio::io_context io;
  auto r = test::run(io, wyq_common::timeout(UINT64_MAX, ready_now()));
  EXPECT_TRUE(r);
}

TEST(Timeout, WallClockTimeIsAfterTheEpoch) { EXPECT_GT(wyq_common::get_time(), 1'700'000'000'000); }

// ---- direct TCP connect on loopback ----

TEST(Connect, RefusedPortAndResolvedAddressesInTurn) {
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto refused = closed.local_endpoint();
  closed.close();

  auto r = test::run(io, FramedStream::connect("127.0.0.1:" + std::to_string(refused.port()), std::nullopt, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to 127.0.0.1:" + std::to_string(refused.port()));

  // The refusing address first, the accepting one second.
  std::vector<asio::ip::tcp::endpoint> addrs = {refused, open.local_endpoint()};
  auto s = test::run(io, wyq_common::tcp::connect_addresses(addrs, std::nullopt, 1000, "two"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->local_addr().address(), asio::ip::make_address("127.0.0.1"));

  auto by_name = test::run(io, FramedStream::connect("localhost:" + std::to_string(open.local_endpoint().port()),
                                                     std::nullopt, 1000));
  EXPECT_TRUE(by_name) << by_name.error().message;
}

TEST(Connect, AListenerThatNeverAnswersTimesOut) {
  // A backlog that is full drops further handshakes, so the connect hangs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  asio::io_context io;
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = test::run(io, FramedStream::connect("127.0.0.1:" + std::to_string(port), std::nullopt, 300));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  for (int f : fillers) ::close(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to 127.0.0.1:" + std::to_string(port));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(Connect, AnUnbindableLocalAddressReportsTheTarget) {
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto target = "127.0.0.1:" + std::to_string(open.local_endpoint().port());
  // 192.0.2.1 belongs to no interface here; ::1 is of the wrong family for an IPv4 target.
  for (auto local : {asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0),
                     asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0)}) {
    auto r = test::run(io, FramedStream::connect(target, local, 500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to connect to " + target);
  }
}

}  // namespace

namespace {

TEST(KeyInstallation, RefusedVersionsAndTranscriptsLeaveTheStreamAsItWas) {
  asio::io_context io;
  wyq_common::Stream stream(FramedStream(std::make_unique<test::ScriptedTransport>(io.get_executor()), {}));
  const wyq_common::tcp::KeyExchangeTranscript good{Bytes(32, 1), Bytes(32, 2), 1, 1};
  struct Case {
    wyq_common::tcp::KeyExchangeTranscript transcript;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{Bytes(32, 1), Bytes(32, 2), 2, 2}, "unsupported key exchange version 2"},
      {{Bytes(32, 1), Bytes(31, 2), 1, 1}, "key exchange transcript has a public key of the wrong length"},
  };
  for (const auto& c : cases) {
    wyq_common::tcp::SessionKey key{};
    key.fill(7);
    auto r = wyq_common::check_key_exchange_version(stream, key, c.transcript, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(key, wyq_common::tcp::SessionKey{});
    EXPECT_FALSE(stream.is_secured());
  }
  wyq_common::tcp::SessionKey key{};
  key.fill(7);
  ASSERT_TRUE(wyq_common::check_key_exchange_version(stream, key, good, true));
  EXPECT_TRUE(stream.is_secured());
  ASSERT_NE(stream.framed()->key(), nullptr);
  EXPECT_TRUE(stream.framed()->key()->recv_key.has_value());
  stream.set_raw();
  EXPECT_FALSE(stream.is_secured());
}

TEST(StreamOperations, ATcpStreamEndsItsSendingSideAndHasNoWebRtcAnswers) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto connected = test::run(io, FramedStream::connect(acceptor.local_endpoint(), std::nullopt, 1000));
  ASSERT_TRUE(connected) << connected.error().message;
  auto peer = acceptor.accept();
  wyq_common::Stream stream(std::move(*connected));
  EXPECT_EQ(stream.kind(), wyq_common::Stream::Kind::Tcp);
  EXPECT_FALSE(test::run(io, stream.drain(std::chrono::milliseconds(1000))));
  EXPECT_EQ(stream.bytes_received(), std::nullopt);
  auto local = test::run(io, stream.local_dtls_fingerprint());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "not a WebRTC stream");
  auto remote = stream.sdp_fingerprint(wyq_common::webrtc::Description::Remote);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message, "not a WebRTC stream");
  test::run(io, stream.shutdown());
  std::array<uint8_t, 1> byte{};
  asio::error_code ec;
  EXPECT_EQ(peer.read_some(asio::buffer(byte), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

using ConnectDispatch = test::TempHome;

TEST_F(ConnectDispatch, TheTargetTextChoosesTheTransport) {
  asio::io_context io;
  auto rtc = test::run(io, wyq_common::socket_client::connect_tcp("webrtc://x", 100));
  ASSERT_FALSE(rtc);
  EXPECT_EQ(rtc.error().message, "Failed to decode Base64 SDP");
  // Too short, or in capitals: taken as host text.
  for (const char* text : {"webrtc:/", "WebRTC://x"}) {
    auto r = test::run(io, wyq_common::socket_client::connect_tcp(text, 100));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message, "Failed to decode Base64 SDP") << text;
  }
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto tcp = test::run(io, wyq_common::socket_client::connect_tcp(
                               "127.0.0.1:" + std::to_string(open.local_endpoint().port()), 1000));
  ASSERT_TRUE(tcp) << tcp.error().message;
  EXPECT_EQ(tcp->kind(), wyq_common::Stream::Kind::Tcp);
}

}  // namespace

namespace {

asio::awaitable<wyq_common::Result<int>> inner_limited() {
  co_return co_await wyq_common::timeout(60'000, after(std::chrono::milliseconds(60'000)));
}

TEST(Timeout, AnEnclosingLimitCancelsTheInnerOperation) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto r = test::run(io, wyq_common::timeout(30, inner_limited()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
