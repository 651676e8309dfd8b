// The port-forward listener against a controlled side played here: the login of
// each forwarded connection, bytes held during it, and how attempts end.

#include "client/forward/port_forward.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asio_test_support.h"
#include "base/port_forward/channel.h"
#include "client/io_loop/io_loop.h"
#include "client/session/session.h"
#include "held_port.h"
#include "stream_pair.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;
using client::ConnType;
using client::io_loop::PeerConnection;
using client::session::CommandReceiver;
using client::session::Session;
using Json = nlohmann::json;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// A dialled peer id: no insecure-connection prompt for the unsealed test streams.
constexpr const char* kDirectPeer = "127.0.0.1:21118";

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits for `ready` for up to 5 s; false when it never held.
asio::awaitable<bool> until(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) co_return true;
    co_await pause(5ms);
  }
  co_return ready();
}

asio::awaitable<void> write_all(tcp::socket& s, const Bytes& b) {
  co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

message::Message hash_message() {
  message::Message m;
  message::Hash h;
  h.salt = "s4lt";
  h.challenge = "ch4llg";
  m.set_hash(std::move(h));
  return m;
}

message::Message peer_info_message(bool mux) {
  message::Message m;
  message::LoginResponse lr;
  message::PeerInfo pi;
  pi.platform = "Linux";
  message::Features f;
  f.port_forward_mux = mux;
  pi.features.set(std::move(f));
  lr.set_peer_info(std::move(pi));
  m.set_login_response(std::move(lr));
  return m;
}

class PortForwardListen : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    client::io_loop::set_connection_setup([this](std::string, std::string, std::string, ConnType kind,
                                                 Session) -> asio::awaitable<wyq_common::Result<PeerConnection>> {
      kinds_.push_back(kind);
      auto [near, far] = test::stream_pair(io_);
      peers_.push_back(std::make_shared<wyq_common::Stream>(std::move(far)));
      co_return PeerConnection{std::move(near), true};
    });
  }
  void TearDown() override {
    client::io_loop::set_connection_setup(nullptr);
    test::TempHome::TearDown();
  }

  Session make(std::string id = kDirectPeer) {
    auto handler =
        std::make_shared<pellam_viewer::ViewerScreenHandler>([this](const Json& e) { events_.push_back(e); }, false);
    session_ = Session::create(handler, std::move(id), ConnType::PortForward, std::nullopt, std::nullopt, std::nullopt);
    return *session_;
  }

  // Starts the listener on a free port; `ended` is set when it returns.
  void start(int32_t local_port, std::string id = kDirectPeer, bool mux = false) {
    Session s = make(std::move(id));
    s.config()->write([&](client::SessionConfig& c) {
      c.tunnel_mux_enabled = mux;
      return 0;
    });
    sender_ = rx_.sender();
    port_ = static_cast<uint16_t>(local_port);
    asio::co_spawn(io_, listener(this, s, local_port), asio::detached);
  }
  // Parameters, not captures: the coroutine outlives the expression that starts it.
  static asio::awaitable<void> listener(PortForwardListen* self, Session s, int32_t local_port) {
    const std::string id = s.config()->read([](const client::SessionConfig& c) { return c.id; });
    self->result_ =
        co_await client::port_forward::listen(id, s, local_port, "localhost", 22, std::move(self->rx_), "", "");
  }
  void send(client::SessionCommand c) { (void)sender_->push(std::move(c)); }

  asio::awaitable<tcp::socket> connect_local() {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::address_v4::loopback(), port_}, asio::use_awaitable);
    co_return s;
  }
  asio::awaitable<std::shared_ptr<wyq_common::Stream>> next_peer() {
    EXPECT_TRUE(co_await until([&] { return peers_.size() > taken_; }));
    if (peers_.size() <= taken_) co_return nullptr;
    co_return peers_[taken_++];
  }
  static asio::awaitable<std::optional<message::Message>> next_message(wyq_common::Stream& peer) {
    auto item = co_await peer.next_timeout(5000);
    if (!item || !*item) co_return std::nullopt;
    auto msg = message::Message::parse_from_bytes(**item);
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
  }
  // The controlled side's half of a login; returns the login request.
  asio::awaitable<std::optional<message::LoginRequest>> accept_login(wyq_common::Stream& peer, bool mux = false) {
    EXPECT_TRUE(co_await peer.send(hash_message()));
    auto got = co_await next_message(peer);
    if (!got || !got->has_login_request()) {
      ADD_FAILURE() << "no login request";
      co_return std::nullopt;
    }
    EXPECT_TRUE(co_await peer.send(peer_info_message(mux)));
    co_return got->login_request();
  }
  // Raw bytes from the peer's end until `n` arrived.
  static asio::awaitable<Bytes> read_raw(wyq_common::Stream& peer, size_t n) {
    Bytes out;
    while (out.size() < n) {
      auto item = co_await peer.next_timeout(5000);
      if (!item || !*item) break;
      out.insert(out.end(), (**item).begin(), (**item).end());
    }
    co_return out;
  }
  std::vector<Json> boxes() const {
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.value("ev", "") == "msgbox") out.push_back(e);
    return out;
  }
  void run(asio::awaitable<void> body) {
    test::run(io_, [this](asio::awaitable<void> b) -> asio::awaitable<void> {
      co_await std::move(b);
      if (!result_) {
        send(client::cmd::Close{});
        EXPECT_TRUE(co_await until([&] { return result_.has_value(); }));
      }
      io_.stop();
    }(std::move(body)));
  }

  asio::io_context io_;
  std::optional<Session> session_;
  CommandReceiver rx_;
  std::optional<client::session::CommandSender> sender_;
  uint16_t port_ = 0;
  // The listener's port, held until the test ends: a port picked and let go could be
  // taken meanwhile by another test's program, whose listen would then fail.
  test::HeldTcpPort held_port_;
  std::optional<wyq_common::Result<void>> result_;
  std::vector<Json> events_;
  std::vector<ConnType> kinds_;
  std::deque<std::shared_ptr<wyq_common::Stream>> peers_;
  size_t taken_ = 0;
};

TEST_F(PortForwardListen, BytesSentBeforeTheLoginReachTheTargetFirstThenBothWays) {
  start(held_port_.port());
  run([this]() -> asio::awaitable<void> {
    auto local = co_await connect_local();
    // More than the held-bytes cap, sent before the peer has even answered.
    const Bytes early = pattern(600000, 7);
    asio::co_spawn(co_await asio::this_coro::executor, write_all(local, early), asio::detached);
    auto peer = co_await next_peer();
    if (!peer) co_return;
    co_await pause(100ms);
    auto lr = co_await accept_login(*peer);
    if (!lr || !lr->has_port_forward()) {
      ADD_FAILURE() << "no port-forward login";
      co_return;
    }
    EXPECT_EQ(lr->port_forward().host, "localhost");
    EXPECT_EQ(lr->port_forward().port, 22);
    EXPECT_FALSE(lr->port_forward().multiplex);
    peer->set_raw();
    EXPECT_EQ(co_await read_raw(*peer, early.size()), early);
    const Bytes back = pattern(100000, 3);
    EXPECT_TRUE(co_await peer->send_raw(back));
    Bytes got(back.size());
    co_await asio::async_read(local, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, back);
    // The end of the local client ends the forwarded connection towards the peer.
    local.close();
    auto after = co_await peer->next_timeout(5000);
    EXPECT_FALSE(after && *after) << "the peer connection stayed open";
  }());
  EXPECT_EQ(kinds_, std::vector<ConnType>{ConnType::PortForward});
  EXPECT_TRUE(boxes().empty()) << Json(events_).dump();
}

TEST_F(PortForwardListen, EveryConnectionLogsInOnItsOwnWithTheMultiplexSwitchOff) {
  start(held_port_.port());
  run([this]() -> asio::awaitable<void> {
    for (uint8_t i = 0; i < 3; ++i) {
      auto local = co_await connect_local();
      auto peer = co_await next_peer();
      if (!peer) co_return;
      if (!co_await accept_login(*peer)) co_return;
      peer->set_raw();
      const Bytes b = pattern(1000, i);
      co_await asio::async_write(local, asio::buffer(b), asio::use_awaitable);
      EXPECT_EQ(co_await read_raw(*peer, b.size()), b);
    }
  }());
  EXPECT_EQ(peers_.size(), 3u);
}

asio::awaitable<void> peer_closes(wyq_common::Stream& p, tcp::socket&) { co_await p.shutdown(); }
asio::awaitable<void> sends_garbage(wyq_common::Stream& p, tcp::socket&) {
  Bytes junk(3, 0xff);
  (void)co_await p.send_raw(std::move(junk));
}
asio::awaitable<void> refuses_tunnels(wyq_common::Stream& p, tcp::socket&) {
  message::Message m;
  message::LoginResponse lr;
  lr.set_error("No permission of IP tunneling");
  m.set_login_response(std::move(lr));
  (void)co_await p.send(m);
}
asio::awaitable<void> local_leaves(wyq_common::Stream&, tcp::socket& local) {
  local.close();
  co_return;
}

// Each way an attempt can fail is shown, or not, and the next connection tries again.
TEST_F(PortForwardListen, AFailedAttemptIsReportedAndTheNextConnectionTriesAgain) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(wyq_common::Stream&, tcp::socket&)> act;
    const char* title;  // of the one box shown; none: no box
    const char* text;   // none: any text
  };
  const std::vector<Case> cases = {
      {"peer closes", peer_closes, "Connection Error", "Reset by the peer"},
      {"frame that is no message", sends_garbage, "Connection Error", nullptr},
      {"refused for good", refuses_tunnels, nullptr, "No permission of IP tunneling"},
      {"local client leaves", local_leaves, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    peers_.clear();
    taken_ = 0;
    result_.reset();
    rx_ = CommandReceiver{};
    start(held_port_.port());
    std::shared_ptr<wyq_common::Stream> first;
    run([&]() -> asio::awaitable<void> {
      auto local = co_await connect_local();
      first = co_await next_peer();
      if (!first) co_return;
      co_await c.act(*first, local);
      // The listener goes on: the next connection gets its own attempt.
      auto again = co_await connect_local();
      EXPECT_TRUE(co_await next_peer());
      // The first attempt let go of its peer connection.
      auto item = co_await first->next_timeout(2000);
      EXPECT_FALSE(item && *item) << "the peer connection stayed open";
    }());
    const auto shown = boxes();
    if (c.title != nullptr) {
      ASSERT_EQ(shown.size(), 1u) << Json(events_).dump();
      EXPECT_EQ(shown[0]["type"], "error");
      EXPECT_EQ(shown[0]["title"], c.title);
      if (c.text != nullptr) {
        EXPECT_EQ(shown[0]["text"], c.text);
      }
    } else if (c.text != nullptr) {
      ASSERT_EQ(shown.size(), 1u) << Json(events_).dump();
      EXPECT_EQ(shown[0]["text"], c.text);
    } else {
      EXPECT_TRUE(shown.empty()) << Json(events_).dump();
    }
  }
}

Bytes sha256(const Bytes& a, std::string_view b) {
  Bytes in(a);
  in.insert(in.end(), b.begin(), b.end());
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), in.data(), in.size());
  return out;
}

TEST_F(PortForwardListen, ALoginTypedBeforeTheHashIsSentWhenItArrivesOnlyTheNewest) {
  start(held_port_.port());
  run([this]() -> asio::awaitable<void> {
    auto local = co_await connect_local();
    auto peer = co_await next_peer();
    if (!peer) co_return;
    send(client::cmd::Login{"", "", "older", false});
    send(client::cmd::Login{"", "", "newest", false});
    co_await pause(50ms);
    EXPECT_TRUE(co_await peer->send(hash_message()));
    auto first = co_await next_message(*peer);
    if (!first || !first->has_login_request()) {
      ADD_FAILURE() << "no login request";
      co_return;
    }
    const auto& got = first->login_request().password;
    const Bytes expected = sha256(sha256(Bytes{'n', 'e', 'w', 'e', 's', 't'}, "s4lt"), "ch4llg");
    EXPECT_EQ(Bytes(got.span().begin(), got.span().end()), expected);
    auto no_more = co_await peer->next_timeout(200);
    EXPECT_FALSE(no_more) << "a second login went out";
    (void)local;
  }());
}

// Safe form: a close while a connection logs in ends the attempt and the forward.
TEST_F(PortForwardListen, TheCloseCommandDuringALoginEndsTheForward) {
  start(held_port_.port());
  run([this]() -> asio::awaitable<void> {
    auto local = co_await connect_local();
    auto peer = co_await next_peer();
    if (!peer) co_return;
    send(client::cmd::Close{});
    EXPECT_TRUE(co_await until([&] { return result_.has_value(); }));
    auto item = co_await peer->next_timeout(2000);
    EXPECT_FALSE(item && *item) << "the peer connection stayed open";
  }());
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  EXPECT_TRUE(boxes().empty()) << Json(events_).dump();
}

TEST_F(PortForwardListen, DecliningTheInsecureConnectionEndsTheForward) {
  start(held_port_.port(), "123456789");
  run([this]() -> asio::awaitable<void> {
    auto local = co_await connect_local();
    auto peer = co_await next_peer();
    if (!peer) co_return;
    EXPECT_TRUE(co_await until([&] { return !boxes().empty(); }));
    send(client::cmd::Cancel{});
    EXPECT_TRUE(co_await until([&] { return result_.has_value(); }));
  }());
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes()[0]["type"], "insecure-connection-nocancel-hasclose");
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

TEST_F(PortForwardListen, PortZeroBindsAChosenPortAndTriesTheRdpClientOncePerRequest) {
  wyq_common::log::Capture logs;
  start(0);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return logs.count_containing("listening on port 127.0.0.1:") == 1; }));
    send(client::cmd::NewRdp{});
    EXPECT_TRUE(co_await until([&] { return logs.count_containing("Failed to launch mstsc") == 2; }));
  }());
  size_t listening = 0;
  for (const auto& r : logs.records()) {
    if (!r.message.starts_with("listening on port 127.0.0.1:")) continue;
    ++listening;
    EXPECT_NE(r.message, "listening on port 127.0.0.1:0");
    EXPECT_EQ(r.level, wyq_common::log::Level::Info);
  }
  EXPECT_EQ(listening, 1u);
}

// The controlled side's channel frames as they arrive on the tunnel's stream.
asio::awaitable<std::optional<message::PortForwardChannel>> next_frame(wyq_common::Stream& peer) {
  while (true) {
    auto item = co_await peer.next_timeout(5000);
    if (!item || !*item) co_return std::nullopt;
    auto msg = message::Message::parse_from_bytes(**item);
    if (msg && msg->has_port_forward_channel()) co_return msg->port_forward_channel();
  }
}
asio::awaitable<bool> send_frame(wyq_common::Stream& peer, message::PortForwardChannel frame) {
  message::Message m;
  m.set_port_forward_channel(std::move(frame));
  co_return static_cast<bool>(co_await peer.send(m));
}

TEST_F(PortForwardListen, WithAMultiplexingPeerOneLoginCarriesEveryConnectionAsAChannel) {
  start(held_port_.port(), kDirectPeer, true);
  run([this]() -> asio::awaitable<void> {
    auto first = co_await connect_local();
    const Bytes early = pattern(5000, 9);
    co_await asio::async_write(first, asio::buffer(early), asio::use_awaitable);
    auto peer = co_await next_peer();
    if (!peer) co_return;
    co_await pause(50ms);
    auto lr = co_await accept_login(*peer, true);
    if (!lr || !lr->port_forward().multiplex) {
      ADD_FAILURE() << "no multiplexed login";
      co_return;
    }
    // The first connection is the first channel; what it sent during the login leads.
    auto open = co_await next_frame(*peer);
    if (!open || !open->has_open()) {
      ADD_FAILURE() << "no open frame";
      co_return;
    }
    EXPECT_EQ(open->open().host, "localhost");
    EXPECT_EQ(open->open().port, 22);
    const int32_t id = open->open().channel_id;
    EXPECT_TRUE(co_await send_frame(*peer, base::port_forward::opened_frame(id)));
    Bytes got;
    while (got.size() < early.size()) {
      auto f = co_await next_frame(*peer);
      if (!f || !f->has_data()) break;
      EXPECT_EQ(f->data().channel_id, id);
      got.insert(got.end(), f->data().data.span().begin(), f->data().data.span().end());
    }
    EXPECT_EQ(got, early);
    const Bytes back = pattern(300, 1);
    EXPECT_TRUE(co_await send_frame(*peer, base::port_forward::data_frame(id, back)));
    Bytes echoed(back.size());
    co_await asio::async_read(first, asio::buffer(echoed), asio::use_awaitable);
    EXPECT_EQ(echoed, back);
    // The next connection opens a channel on the same login at once.
    auto second = co_await connect_local();
    auto open2 = co_await next_frame(*peer);
    if (!open2 || !open2->has_open() || open2->open().channel_id == id) {
      ADD_FAILURE() << "no second channel";
      co_return;
    }
    EXPECT_EQ(peers_.size(), 1u);
    // The peer refuses it: the user reads why, as text, and the connection closes.
    EXPECT_TRUE(co_await send_frame(
        *peer, base::port_forward::refused_frame(open2->open().channel_id, "Port forward target not authorized")));
    std::array<uint8_t, 16> buf{};
    auto [ec, n] =
        co_await second.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec == asio::error::eof || n == 0) << ec.message();
  }());
  EXPECT_EQ(kinds_.size(), 1u);
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u) << Json(events_).dump();
  EXPECT_EQ(
      shown[0],
      Json({{"ev", "msgbox"}, {"type", "error"}, {"title", "Error"}, {"text", "Port forward target not authorized"}}));
}

TEST_F(PortForwardListen, APeerThatDoesNotMultiplexIsServedPlainlyFromThenOn) {
  start(held_port_.port(), kDirectPeer, true);
  run([this]() -> asio::awaitable<void> {
    std::vector<bool> asked;
    for (uint8_t i = 0; i < 2; ++i) {
      auto local = co_await connect_local();
      auto peer = co_await next_peer();
      if (!peer) co_return;
      auto lr = co_await accept_login(*peer, false);
      if (!lr) co_return;
      asked.push_back(lr->port_forward().multiplex);
      peer->set_raw();
      const Bytes b = pattern(2000, i);
      co_await asio::async_write(local, asio::buffer(b), asio::use_awaitable);
      EXPECT_EQ(co_await read_raw(*peer, b.size()), b);
    }
    // Only the first login asks for a tunnel.
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  }());
}

}  // namespace
