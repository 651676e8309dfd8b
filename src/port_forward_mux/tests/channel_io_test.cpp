// One channel's I/O over real loopback sockets: the window holds the reader back,
// written payloads come back as window, and each way of ending tells the peer or not.

#include "port_forward_mux/channel_io.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "port_forward_mux/tunnel_task.h"
#include "wyq_common/log.h"

namespace {

using namespace port_forward_mux;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A channel whose local end is a real loopback connection to `app`, and whose
// tunnel end is the two queues the test reads.
struct Channel {
  asio::io_context io;
  asio::ip::tcp::socket app{io};
  std::shared_ptr<asio::ip::tcp::socket> local;
  TunnelQueues queues;
  CommandReceiver commands_rx;
  CommandSender commands = commands_rx.sender();
  std::shared_ptr<SendWindow> send;
  std::shared_ptr<RecvWindow> recv = std::make_shared<RecvWindow>(MAX_WINDOW);
  std::shared_ptr<ChangeSignal> tunnel_closed = std::make_shared<ChangeSignal>();
  bool done = false;
  std::string from_app;    // payloads of data frames, in order
  uint64_t sent_cost = 0;  // their window cost
  int close_frames = 0;
  std::vector<uint32_t> updates;

  explicit Channel(uint32_t credit = INITIAL_WINDOW) : send(std::make_shared<SendWindow>(credit)) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    app.connect(acceptor.local_endpoint());
    local = std::make_shared<asio::ip::tcp::socket>(acceptor.accept());
    app.non_blocking(true);
  }

  void start(std::string initial = {}, std::vector<base::wire::Bytes> early = {}) {
    ChannelIo channel{7,
                      local,
                      base::wire::Bytes(initial),
                      std::move(early),
                      send,
                      recv,
                      std::move(commands_rx),
                      TunnelSender::controller(queues.data.sender(), queues.control.sender()),
                      tunnel_closed};
    local.reset();
    asio::co_spawn(
        io,
        [this, c = std::move(channel)]() mutable -> asio::awaitable<void> {
          co_await run_channel_io(std::move(c));
          done = true;
        },
        asio::detached);
  }

  // Runs the loop and drains both queues until `pred` holds or the time is up.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    for (;;) {
      drain();
      if (pred()) return true;
      if (Clock::now() >= end) return false;
      if (io.poll() == 0) io.run_one_for(2ms);
    }
  }
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }
  void drain() {
    while (auto msg = queues.data.try_pop()) {
      const auto& f = msg->port_forward_channel();
      if (f.has_data()) {
        from_app.append(reinterpret_cast<const char*>(f.data().data.data()), f.data().data.size());
        sent_cost += frame_cost(f.data().data.size());
      } else if (f.has_close()) {
        ++close_frames;
      }
    }
    while (auto msg = queues.control.try_pop()) updates.push_back(msg->port_forward_channel().window_update().add);
  }
  // Writes all of `bytes` from the app, running the loop while its buffers are full.
  bool app_write(
      const std::string& bytes, const std::function<void()>& on_full = [] {}) {
    size_t at = 0;
    return run_until([&] {
             asio::error_code ec;
             at += app.write_some(asio::buffer(bytes.data() + at, bytes.size() - at), ec);
             if (ec && ec != asio::error::would_block) return true;
             if (ec) on_full();
             return at == bytes.size();
           }) &&
           at == bytes.size();
  }
  // What the app reads until `n` bytes or end of stream.
  std::string app_read(size_t n, bool* eof = nullptr) {
    std::string got;
    run_until([&] {
      char buf[65536];
      asio::error_code ec;
      const size_t k = app.read_some(asio::buffer(buf, std::min(sizeof buf, n - got.size())), ec);
      got.append(buf, k);
      if (ec == asio::error::eof && eof) *eof = true;
      return got.size() >= n || (ec && ec != asio::error::would_block);
    });
    return got;
  }
};

base::wire::Bytes bytes_of(std::string_view s) { return base::wire::Bytes(s); }

TEST(ChannelIo, TheSendWindowHoldsTheReaderBackUntilCreditReturns) {
  Channel ch;
  ch.start();
  const std::string sent = pattern(300000);
  // The app's bytes stop at the initial window until the peer returns window.
  ASSERT_TRUE(ch.app_write(sent.substr(0, 100000)));
  ASSERT_TRUE(ch.run_until([&] { return ch.send->credit() < MIN_FRAME_COST; }));
  ch.run_for(50ms);
  EXPECT_LE(ch.sent_cost, uint64_t{INITIAL_WINDOW});
  EXPECT_GT(ch.from_app.size(), INITIAL_WINDOW - MIN_FRAME_COST);
  ASSERT_TRUE(ch.app_write(sent.substr(100000), [&] { ch.send->add(131072); }));
  ASSERT_TRUE(ch.run_until([&] {
    if (ch.send->credit() < MIN_FRAME_COST) ch.send->add(131072);
    return ch.from_app.size() == sent.size();
  }));
  EXPECT_EQ(ch.from_app, sent);
  EXPECT_EQ(ch.close_frames, 0);
  EXPECT_FALSE(ch.done);
}

TEST(ChannelIo, ReaderWaitsForSixtyFourBytesOfCredit) {
  Channel ch(63);
  ch.start();
  ASSERT_TRUE(ch.app_write(pattern(1000)));
  ch.run_for(50ms);
  EXPECT_TRUE(ch.from_app.empty());
  ch.send->add(1);
  ASSERT_TRUE(ch.run_until([&] { return !ch.from_app.empty(); }));
  ch.run_for(20ms);
  EXPECT_EQ(ch.from_app, pattern(64));  // at most the credit
}

TEST(ChannelIo, InitialBytesGoFirstWithinTheWindow) {
  Channel ch;
  const std::string initial = pattern(100000);
  ch.start(initial);
  ASSERT_TRUE(ch.run_until([&] { return ch.from_app.size() == INITIAL_WINDOW; }));
  ch.run_for(30ms);
  EXPECT_EQ(ch.from_app, initial.substr(0, INITIAL_WINDOW));
  ch.send->add(MAX_WINDOW);
  ASSERT_TRUE(ch.app_write("after"));
  ASSERT_TRUE(ch.run_until([&] { return ch.from_app.size() == initial.size() + 5; }));
  EXPECT_EQ(ch.from_app, initial + "after");
}

TEST(ChannelIo, WrittenPayloadsComeBackAsOneWindowUpdate) {
  Channel ch;
  ch.start({}, {bytes_of("early-"), bytes_of("data|")});
  std::string expected = "early-data|";
  // 2 early payloads cost 128, then 2046 of 10 bytes: 131072 in all.
  for (int i = 0; i < 2046; ++i) {
    ASSERT_TRUE(ch.recv->take(frame_cost(10)));
    const std::string p = pattern(10);
    expected += p;
    ASSERT_TRUE(ch.commands.push(ChannelCommand{ChannelCommand::Data{bytes_of(p)}}));
  }
  EXPECT_EQ(ch.app_read(expected.size()), expected);
  ASSERT_TRUE(ch.run_until([&] { return !ch.updates.empty(); }));
  ch.run_for(20ms);
  EXPECT_EQ(ch.updates, std::vector<uint32_t>{131072});
  EXPECT_EQ(ch.recv->consumed(), 0u);
}

TEST(ChannelIo, AStalledAppHoldsBackTheWindowItWouldReturn) {
  Channel ch;
  ch.start();
  const std::string chunk = pattern(65536);
  const int chunks = 512;  // 32 MiB, far more than the socket buffers hold
  for (int i = 0; i < chunks; ++i) {
    ASSERT_TRUE(ch.commands.push(ChannelCommand{ChannelCommand::Data{bytes_of(chunk)}}));
  }
  ch.run_for(100ms);
  uint64_t returned = 0;
  for (auto u : ch.updates) returned += u;
  EXPECT_LT(returned, uint64_t{chunks} * chunk.size() / 2);  // the writer waits on the app
  std::string all;
  bool eof = false;
  all = ch.app_read(size_t{chunks} * chunk.size(), &eof);
  ASSERT_EQ(all.size(), size_t{chunks} * chunk.size());
  EXPECT_EQ(all.substr(all.size() - chunk.size()), chunk);
  ch.run_for(20ms);
  returned = 0;
  for (auto u : ch.updates) returned += u;
  EXPECT_GE(returned, uint64_t{chunks} * chunk.size() - 131072);
}

TEST(ChannelIo, EachEndingTellsThePeerOnlyWhenDue) {
  struct Case {
    const char* name;
    std::function<void(Channel&)> end;
    const char* exits;
    int close_frames;
  };
  const Case cases[] = {
      {"app closes", [](Channel& c) { c.app.close(); }, "LocalEof / Cancelled", 1},
      {"peer closes", [](Channel& c) { (void)c.commands.push(ChannelCommand{ChannelCommand::Close{}}); },
       "PeerClosed / Cancelled", 0},
      {"peer overran", [](Channel& c) { (void)c.commands.push(ChannelCommand{ChannelCommand::Abort{}}); },
       "Violation / Cancelled", 1},
      {"tunnel closed", [](Channel& c) { c.tunnel_closed->set(true); }, "Cancelled / Cancelled", 0},
      {"tunnel writer gone", [](Channel& c) { c.tunnel_closed->close(); }, "Cancelled / Cancelled", 0},
      {"command queue closed", [](Channel& c) { c.commands = CommandReceiver().sender(); }, "TunnelGone / Cancelled",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    Channel ch;
    ch.start();
    ch.run_for(10ms);
    c.end(ch);
    ASSERT_TRUE(ch.run_until([&] { return ch.done; }));
    EXPECT_EQ(ch.close_frames, c.close_frames);
    EXPECT_EQ(logs.count(std::string("port forward channel 7 ended: ") + c.exits), 1u);
    if (ch.app.is_open()) {
      bool eof = false;
      ch.app_read(1, &eof);
      EXPECT_TRUE(eof);  // the writer shut its direction down
    }
  }
}

TEST(ChannelIo, ACloseThatCannotBeQueuedIsLogged) {
  wyq_common::log::Capture logs;
  Channel ch;
  ch.start();
  ch.run_for(10ms);
  ch.queues = TunnelQueues();  // the tunnel task is gone
  ch.app.close();
  ASSERT_TRUE(ch.run_until([&] { return ch.done; }));
  EXPECT_EQ(logs.count("port forward channel 7 ended: LocalEof / Cancelled"), 1u);
  EXPECT_EQ(logs.count("port forward channel 7 close not sent: tunnel writer gone"), 1u);
}

TEST(OpenChannel, FailsOnceTheTunnelTaskIsGone) {
  asio::io_context io;
  auto [tunnel, queues] = Tunnel::make();
  { TunnelQueues gone = std::move(queues); }
  auto opened = open_channel(tunnel, "localhost", 22, asio::ip::tcp::socket(io), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "port forward tunnel is gone");
  EXPECT_EQ(tunnel->channel_count(), 0u);
}

}  // namespace
