// The controlled side's channel task against real targets on loopback, and a whole
// tunnel: the controlling side's tunnel task over a framed stream to the
// controlled side's frame handler, to an echo target and back.

#include <asio.hpp>
#include <gtest/gtest.h>

#include "held_port.h"
#include "server/connection/forward/port_forward_mux.h"
#include "tunnel_pair.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;
using namespace server::port_forward_mux;
using Clock = std::chrono::steady_clock;
namespace pfm = ::port_forward_mux;

bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::milliseconds limit = 10000ms) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    if (io.poll() == 0) io.run_one_for(2ms);
  }
  return true;
}

// Accepts connections on loopback and sends every byte back until the client closes.
struct EchoTarget {
  asio::ip::tcp::acceptor acceptor;
  int accepted = 0;
  int ended = 0;
  explicit EchoTarget(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    ++ended;
  }
};

// A channel task started by hand, with the connection's queue in view.
struct Task {
  asio::io_context io;
  server::QueueReceiver main;
  pfm::CommandReceiver commands_rx;
  pfm::CommandSender commands = commands_rx.sender();
  std::shared_ptr<pfm::SendWindow> send = std::make_shared<pfm::SendWindow>(pfm::MAX_WINDOW);
  std::shared_ptr<pfm::RecvWindow> recv = std::make_shared<pfm::RecvWindow>(pfm::INITIAL_WINDOW);
  std::shared_ptr<pfm::ChangeSignal> closed = std::make_shared<pfm::ChangeSignal>();
  bool done = false;

  void start(std::string target, bool rdp = false, std::chrono::milliseconds deadline = kChannelConnectDeadline) {
    ChannelStart s{11, std::move(target), rdp, std::move(commands_rx), send, recv, closed};
    asio::co_spawn(
        io,
        [this, s = std::move(s), deadline]() mutable -> asio::awaitable<void> {
          co_await run_channel(std::move(s), connection_sink(main.sender()), deadline);
          done = true;
        },
        asio::detached);
  }
  std::vector<message::PortForwardChannel> replies() {
    std::vector<message::PortForwardChannel> out;
    while (auto item = main.try_pop()) out.push_back(item->message->port_forward_channel());
    return out;
  }
};

TEST(RunChannel, AFailedConnectNamesTheTargetOrTheShortcut) {
  const test::HeldTcpPort closed_port;
  const std::string target = "127.0.0.1:" + std::to_string(closed_port.port());
  struct Case {
    bool rdp;
    std::chrono::milliseconds deadline;
    std::string shown;
    std::string error;  // "" for whatever the system says
  };
  for (const auto& c : {Case{false, 3000ms, target, ""}, Case{true, 3000ms, "RDP", ""},
                        Case{false, 0ms, target, "deadline has elapsed"}}) {
    SCOPED_TRACE(c.shown + " " + std::to_string(c.deadline.count()));
    wyq_common::log::Capture logs;
    Task t;
    t.start(target, c.rdp, c.deadline);
    ASSERT_TRUE(run_until(t.io, [&] { return t.done; }));
    auto replies = t.replies();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].has_opened());
    EXPECT_FALSE(replies[0].opened().success);
    EXPECT_EQ(replies[0].opened().channel_id, 11);
    EXPECT_EQ(replies[0].opened().window, 0u);
    EXPECT_EQ(replies[0].opened().message,
              "Failed to access remote " + c.shown + ". Please make sure it is reachable/open.");
    const std::string logged = "port forward channel 11 connect " + target + " failed: ";
    EXPECT_EQ(logs.count_containing(logged + c.error), 1u);
  }
}

TEST(RunChannel, CommandsBeforeTheTargetAnswers) {
  struct Case {
    const char* name;
    int data_frames;
    bool abort;
    bool close;
    bool close_frame;
    const char* warn;
  };
  const Case cases[] = {
      {"close while connecting", 3, false, true, false, nullptr},
      {"overrun while connecting", 1024, true, false, true, nullptr},
      {"early data past the initial window", 1025, false, false, true,
       "port forward channel 11 sent more than INITIAL_WINDOW before opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    Task t;
    EchoTarget echo(t.io);
    for (int i = 0; i < c.data_frames; ++i) {
      ASSERT_TRUE(t.commands.push(pfm::ChannelCommand{pfm::ChannelCommand::Data{base::wire::Bytes{0x41}}}));
    }
    if (c.abort) {
      ASSERT_TRUE(t.commands.push(pfm::ChannelCommand{pfm::ChannelCommand::Abort{}}));
    }
    if (c.close) {
      ASSERT_TRUE(t.commands.push(pfm::ChannelCommand{pfm::ChannelCommand::Close{}}));
    }
    t.start(echo.target());
    ASSERT_TRUE(run_until(t.io, [&] { return t.done; }));
    auto replies = t.replies();
    // Never an opened: the channel ended before the target counted.
    ASSERT_EQ(replies.size(), c.close_frame ? 1u : 0u);
    if (c.close_frame) {
      EXPECT_EQ(replies[0].close().channel_id, 11);
    }
    if (c.warn) {
      EXPECT_EQ(logs.count(c.warn), 1u);
    }
  }
}

TEST(RunChannel, EarlyDataReachesTheTargetOnceConnected) {
  Task t;
  EchoTarget echo(t.io);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(t.recv->take(pfm::frame_cost(1)));
    ASSERT_TRUE(t.commands.push(pfm::ChannelCommand{pfm::ChannelCommand::Data{base::wire::Bytes{0x42}}}));
  }
  t.start(echo.target());
  std::vector<message::PortForwardChannel> replies;
  std::string echoed;
  ASSERT_TRUE(run_until(t.io, [&] {
    for (auto& r : t.replies()) {
      if (r.has_data()) echoed.append(reinterpret_cast<const char*>(r.data().data.data()), r.data().data.size());
      replies.push_back(std::move(r));
    }
    return echoed.size() >= 1024;
  }));
  ASSERT_FALSE(replies.empty());
  ASSERT_TRUE(replies[0].has_opened());
  EXPECT_TRUE(replies[0].opened().success);
  EXPECT_EQ(replies[0].opened().message, "");
  EXPECT_EQ(replies[0].opened().window, 262144u);
  EXPECT_EQ(echoed, std::string(1024, 'B'));
  // The connect raised the window the early data had used up; 65536 written is below the return step.
  EXPECT_EQ(t.recv->credit(), 196608u);
  EXPECT_FALSE(t.done);
  t.closed->close();  // the connection went
  ASSERT_TRUE(run_until(t.io, [&] { return t.done; }));
}

TEST(Tunnel, BytesGoThroughTheTunnelToTheTargetAndBack) {
  asio::io_context io;
  EchoTarget echo(io);
  wyq_common::log::Capture logs;
  test::TunnelPair pair(io, io, echo.target());
  asio::ip::tcp::acceptor local_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket app(io);
  app.connect(local_acceptor.local_endpoint());
  ASSERT_TRUE(pfm::open_channel(pair.tunnel, "127.0.0.1", echo.port(), local_acceptor.accept(),
                                base::wire::Bytes(std::string_view("hello "))));
  EXPECT_EQ(pair.tunnel->channel_count(), 1u);

  // 2 MiB each way: far beyond one window, so window updates must flow both ways.
  std::string sent(2 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string expected = "hello " + sent;
  std::string got;
  size_t at = 0;
  app.non_blocking(true);
  ASSERT_TRUE(run_until(io, [&] {
    asio::error_code ec;
    if (at < sent.size()) at += app.write_some(asio::buffer(sent.data() + at, sent.size() - at), ec);
    char buf[65536];
    const size_t n = app.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    return got.size() >= expected.size();
  }));
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(echo.accepted, 1);

  // The app hangs up: the close reaches the controlled side, which ends its target connection.
  app.close();
  auto mux = pair.mux.lock();
  ASSERT_TRUE(mux);
  ASSERT_TRUE(
      run_until(io, [&] { return echo.ended == 1 && pair.tunnel->channel_count() == 0 && mux->channel_count() == 0; }));

  // The listener goes: the tunnel ends and the cell returns to NoTunnel.
  pair.listener_stop->close();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("port forward tunnel ended: window closed") == 1; }));
  EXPECT_TRUE(std::holds_alternative<pfm::TunnelState::NoTunnel>(pair.state->get()));
  EXPECT_TRUE(pair.tunnel->closed());
  auto after = pfm::open_channel(pair.tunnel, "127.0.0.1", echo.port(), asio::ip::tcp::socket(io), {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "port forward tunnel is gone");
}

TEST(Tunnel, ARefusedOpenIsShownOnceAndTheChannelEnds) {
  asio::io_context io;
  EchoTarget echo(io);
  test::TunnelPair pair(io, io, echo.target());
  asio::ip::tcp::acceptor local_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> apps;
  for (int i = 0; i < 2; ++i) {
    apps.emplace_back(io).connect(local_acceptor.local_endpoint());
    // another target than the login's
    ASSERT_TRUE(pfm::open_channel(pair.tunnel, "127.0.0.2", echo.port(), local_acceptor.accept(), {}));
  }
  ASSERT_TRUE(run_until(io, [&] { return pair.tunnel->channel_count() == 0; }));
  io.run_for(50ms);
  EXPECT_EQ(pair.session->boxes, std::vector<std::string>{"Port forward target not authorized"});
  EXPECT_EQ(echo.accepted, 0);
  for (auto& app : apps) {
    char c;
    asio::error_code ec;
    app.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

}  // namespace
