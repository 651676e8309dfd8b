// The session thread and the first session loop, on a loopback stream whose far
// end the test plays or on the connect road to the fake controlled device.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/connect/connect.h"
#include "client/io_loop/io_loop.h"
#include "client/start/session_start.h"
#include "fake_controlled.h"
#include "manual_clock.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/transport/transport.h"
#include "stream_pair.h"
#include "temp_home.h"

namespace {

using client::io_loop::IoLoop;
using client::io_loop::PeerConnection;
using client::session::Session;
using Json = nlohmann::json;

struct Recorder {
  std::mutex mu;
  std::vector<Json> events;
  pellam_viewer::EventSink sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<Json> all() {
    std::lock_guard lock(mu);
    return events;
  }
  bool has_box(const std::string& title, const std::string& text) {
    for (const auto& e : all()) {
      if (e.value("ev", "") == "msgbox" && e.value("title", "") == title && e.value("text", "") == text) return true;
    }
    return false;
  }
};

Session make_session(Recorder& rec, std::string id) {
  auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(rec.sink(), false);
  return Session::create(handler, std::move(id), client::ConnType::DefaultConn, std::nullopt, std::nullopt,
                         std::nullopt);
}

uint8_t round_state(const Session& s) {
  std::lock_guard lock(s.round().mu);
  return static_cast<uint8_t>(s.round().state);
}

TEST(IoLoop, AddressPeersAreDialledAndOtherIdentitiesAreNot) {
  struct Case {
    const char* peer;
    bool address;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:21118", true}, {"fe80::1", true},
      {"[fe80::1]:5000", true},      {"host.example:80", true}, {"host.example", false},
      {"123456789", false},      {"host.example:", false},  {"a_b.example:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::is_direct_target(c.peer), c.address) << c.peer;
  }
}

// How a round ends on an established stream, and what each end leaves behind.
TEST(IoLoop, EndsOfARoundOnAnEstablishedStream) {
  enum class Far { SendsCloseReason, Hangs, GetsClose };
  struct Case {
    const char* what;
    Far far;
    const char* box_text;  // the "Connection Error" box, or none
  };
  const Case cases[] = {
      {"the peer's close reason is shown", Far::SendsCloseReason, "closed by the peer"},
      {"a stream that ends resets the session", Far::Hangs, "Reset by the peer"},
      {"a close command sends an empty close reason", Far::GetsClose, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    Recorder rec;
    Session session = make_session(rec, "127.0.0.1:1");
    const uint32_t round = session.round().begin();
    auto [near, far] = test::stream_pair(ctx);
    auto far_end = std::make_shared<wyq_common::Stream>(std::move(far));
    auto loop = std::make_shared<IoLoop>(session);
    int done = 0;
    auto finished = [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (++done == 2) ctx.stop();
    };
    std::optional<message::Message> received;
    asio::co_spawn(ctx, loop->run_established(PeerConnection{std::move(near), true}, round), finished);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          if (c.far == Far::SendsCloseReason) {
            message::Message msg;
            msg.mut_misc().set_close_reason("closed by the peer");
            (void)co_await far_end->send(msg);
            far_end.reset();
          } else if (c.far == Far::Hangs) {
            far_end.reset();
          } else {
            session.send(client::cmd::Close{});
            auto item = co_await far_end->next();
            if (item && *item) {
              auto decoded = message::Message::parse_from_bytes(**item);
              if (decoded) received = std::move(*decoded);
            }
            far_end.reset();
          }
        },
        finished);
    ctx.run();
    if (c.box_text != nullptr) {
      EXPECT_TRUE(rec.has_box("Connection Error", c.box_text)) << Json(rec.all()).dump();
    } else {
      ASSERT_TRUE(received.has_value());
      ASSERT_TRUE(received->has_misc() && received->misc().has_close_reason());
      EXPECT_EQ(received->misc().close_reason(), "");
      EXPECT_TRUE(rec.all().empty()) << Json(rec.all()).dump();
    }
    EXPECT_EQ(round_state(session), 2);
  }
}

// The viewer's close reason must reach a peer that is slow to take it (a lost segment
// on a WAN has the same effect) while the peer's video keeps coming: closing the
// socket with those bytes unread would reset the connection and drop the reason.
TEST(IoLoop, TheCloseReasonReachesAPeerThatIsSlowToReadIt) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  Recorder rec;
  Session session = make_session(rec, "127.0.0.1:1");
  const uint32_t round = session.round().begin();
  // A peer with a tiny receive window and a viewer with room to queue what it sends.
  asio::ip::tcp::acceptor acceptor(ctx);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.open(asio::ip::tcp::v4());
  a.set_option(asio::socket_base::send_buffer_size(1 << 20));
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  auto framed = [](asio::ip::tcp::socket s) {
    auto local = s.local_endpoint();
    return wyq_common::Stream(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
  };
  auto far_end = std::make_shared<wyq_common::Stream>(framed(std::move(b)));
  auto loop = std::make_shared<IoLoop>(session);
  int done = 0;
  auto finished = [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    if (++done == 2) ctx.stop();
  };
  bool got_reason = false;
  std::string far_error;
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration viewer_took{};
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await loop->run_established(PeerConnection{framed(std::move(a)), true}, round);
        viewer_took = std::chrono::steady_clock::now() - t0;
      },
      finished);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // More than the peer's window, so the close reason waits in the viewer's queue.
        message::Message chat;
        chat.mut_misc().mut_chat_message().text = std::string(256 * 1024, 'x');
        session.send(client::cmd::Message{chat});
        session.send(client::cmd::Close{});
        // The peer's own picture keeps coming: more than one read takes.
        message::Message picture;
        picture.mut_misc().mut_chat_message().text = std::string(1 << 20, 'y');
        far_end->set_send_timeout(1000);
        (void)co_await far_end->send(picture);
        asio::steady_timer slow(ctx);
        slow.expires_after(100ms);
        co_await slow.async_wait(asio::use_awaitable);
        for (;;) {
          auto item = co_await far_end->next();
          if (!item) break;
          if (!*item) {
            far_error = item->error().message;
            break;
          }
          auto m = message::Message::parse_from_bytes(**item);
          if (m && m->has_misc() && m->misc().has_close_reason()) {
            got_reason = true;
            co_await far_end->shutdown();
          }
        }
        far_end.reset();
      },
      finished);
  ctx.run();
  EXPECT_TRUE(got_reason) << far_error;
  EXPECT_TRUE(far_error.empty()) << far_error;
  EXPECT_LT(viewer_took, 1500ms) << "the viewer waits for the peer's end, not for its limit";
  EXPECT_EQ(round_state(session), 2);
}

TEST(IoLoop, AWebRtcCounterThatStandsStillForMoreThanTwoSecondsIsAStall) {
  using client::io_loop::WebRtcReading;
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Tick {
    int at_s;
    std::optional<WebRtcReading> reading;
    bool stalled;
  };
  struct Case {
    const char* what;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      {"a counter that stands still", {{0, WebRtcReading{100, true}, false}, {1, WebRtcReading{100, true}, false},
                                       {3, WebRtcReading{100, true}, false}, {4, WebRtcReading{100, true}, true}}},
      {"a moving counter starts again", {{0, WebRtcReading{100, true}, false}, {1, WebRtcReading{100, true}, false},
                                         {3, WebRtcReading{200, true}, false}, {4, WebRtcReading{200, true}, false},
                                         {6, WebRtcReading{200, true}, false}, {7, WebRtcReading{200, true}, true}}},
      {"not before the stream arms the watch", {{0, WebRtcReading{100, false}, false},
                                                {9, WebRtcReading{100, false}, false}}},
      {"other streams never stall", {{0, std::nullopt, false}, {9, std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client::io_loop::WebRtcWatch watch;
    for (const auto& t : c.ticks) {
      EXPECT_EQ(client::io_loop::webrtc_stalled(watch, t.reading, t0 + seconds(t.at_s)), t.stalled) << t.at_s;
    }
  }
}

// A session loop on a loopback peer that says nothing, on its own thread, timed by a
// clock the test moves.
class SilentPeer {
 public:
  using Clock = std::chrono::steady_clock;
  // `setup` sees the configuration and the clock's start before the loop runs.
  explicit SilentPeer(const std::function<void(client::SessionConfig&, Clock::time_point)>& setup = {})
      : session_(make_session(rec, "127.0.0.1:1")) {
    t0 = clock_.now();
    if (setup) {
      session_.config()->write([&](client::SessionConfig& c) {
        setup(c, t0);
        return 0;
      });
    }
    const uint32_t round = session_.round().begin();
    auto [near, far] = test::stream_pair(ctx_);
    far_.emplace(std::move(far));
    loop_ = std::make_shared<IoLoop>(session_, clock_);
    asio::co_spawn(ctx_, loop_->run_established(PeerConnection{std::move(near), true}, round),
                   [this](std::exception_ptr) { ended_ = true; });
    const uint64_t seen = clock_.parks();
    runner_ = std::thread([this] { ctx_.run(); });
    wait_after(seen);
  }
  ~SilentPeer() {
    ctx_.stop();
    runner_.join();
  }
  // Moves the clock to t0 + `s` and waits until the loop waits again or has ended.
  void at(std::chrono::seconds s) {
    const uint64_t seen = clock_.parks();
    clock_.advance_to(t0 + s);
    wait_after(seen);
  }
  bool ended() const { return ended_; }
  const Session& session() const { return session_; }

  Recorder rec;
  Clock::time_point t0;

 private:
  void wait_after(uint64_t seen) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!ended_ && Clock::now() < limit) {
      if (clock_.next_due_after(seen, std::chrono::milliseconds(20))) return;
    }
  }
  asio::io_context ctx_;
  test_support::ManualClock clock_;
  Session session_;
  std::optional<wyq_common::Stream> far_;
  std::shared_ptr<IoLoop> loop_;
  std::atomic<bool> ended_{false};
  std::thread runner_;
};

// The status timer ends nothing by itself: a silent peer is given up at the 30 s
// silence rule, however the seconds before it pass. From 3 s on, each tick tells
// the viewer how long nothing has come.
TEST(IoLoop, ASilentPeerTimesOutAtThirtySecondsAndNotAtAnyStatusTick) {
  struct Case {
    const char* what;
    std::vector<int> steps;
    std::vector<int> told;  // the seconds of the quiet notices
  };
  std::vector<int> each_second, from_three;
  for (int s = 1; s < 30; ++s) each_second.push_back(s);
  for (int s = 3; s < 30; ++s) from_three.push_back(s);
  const Case cases[] = {
      {"second by second", each_second, from_three},
      {"one jump with every missed tick", {29}, {29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentPeer p;
    for (int s : c.steps) {
      p.at(std::chrono::seconds(s));
      ASSERT_FALSE(p.ended()) << s << " " << Json(p.rec.all()).dump();
    }
    std::vector<Json> quiet;
    for (int s : c.told) quiet.push_back({{"ev", "quiet"}, {"seconds", s}});
    EXPECT_EQ(p.rec.all(), quiet);
    p.at(std::chrono::seconds(30));
    ASSERT_TRUE(p.ended());
    quiet.push_back({{"ev", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Timeout"}});
    // The tick of the end may tell its 30 s first: the loop's branches take turns.
    auto seen = p.rec.all();
    std::erase(seen, Json({{"ev", "quiet"}, {"seconds", 30}}));
    EXPECT_EQ(seen, quiet);
    EXPECT_EQ(round_state(p.session()), 2);
  }
}

// After a restart request a peer that is silent for more than 4 s is shown as restarting.
TEST(IoLoop, TheRestartWatch) {
  struct Case {
    const char* what;
    std::chrono::seconds requested_before;
    bool shown;
  };
  const Case cases[] = {
      {"restart asked just now", std::chrono::seconds(0), true},
      {"restart asked 296 s before: its window closes at 4 s", std::chrono::seconds(296), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentPeer p([&](client::SessionConfig& cfg, std::chrono::steady_clock::time_point t0) {
      cfg.restart_requested = true;
      cfg.restart_time = t0 - c.requested_before;
    });
    for (int s = 1; s <= 4; ++s) p.at(std::chrono::seconds(s));
    ASSERT_FALSE(p.ended());
    p.at(std::chrono::seconds(5));
    EXPECT_EQ(p.ended(), c.shown);
    const bool restarting_box = p.rec.has_box("Restarting remote device", "Connection in progress. Please wait.");
    EXPECT_EQ(restarting_box, c.shown) << Json(p.rec.all()).dump();
    if (c.shown) {
      EXPECT_EQ(p.rec.all().at(0).value("type", ""), "restarting-show");
    }
  }
}

// The viewer's session entry on the connect road to the fake device, which goes
// silent after its challenge: the session is given up with "Timeout" once 30 s have
// passed without a frame, at the first 30 s tick after that (so within 60 s). The
// ticks come every 30 s from the loop's start; the loop runs on a clock the test moves.
class ViewerLoop : public test::TempHome {};

TEST_F(ViewerLoop, TheViewerGivesUpASilentDevice) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::seconds challenge_at;  // after the loop's start
    std::chrono::seconds given_up_at;
  };
  const Case cases[] = {{0s, 30s}, {1s, 60s}, {29s, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE("challenge at " + std::to_string(c.challenge_at.count()) + " s");
    test::FakeControlled device;
    Recorder rec;
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(rec.sink(), false);
    Session session = Session::create(handler, "127.0.0.1:" + std::to_string(device.port()),
                                      client::ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt, "abc");
    test_support::ManualClock clock;
    const auto t0 = clock.now();
    asio::io_context ctx;
    std::atomic<bool> ended{false};
    asio::co_spawn(ctx, client::session::io_loop(session, session.round().begin(), clock),
                   [&](std::exception_ptr) { ended = true; });
    std::thread runner([&] { ctx.run(); });
    struct Stop {
      asio::io_context& ctx;
      std::thread& t;
      ~Stop() {
        ctx.stop();
        t.join();
      }
    } stop{ctx, runner};
    // Moves the clock to t0 + `at`; back once the loop waits again or has ended.
    auto at = [&](std::chrono::seconds s) {
      const uint64_t seen = clock.parks();
      clock.advance_to(t0 + s);
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!ended && std::chrono::steady_clock::now() < limit) {
        if (clock.next_due_after(seen, std::chrono::milliseconds(20))) return;
      }
    };
    auto timeout_box = [&] { return rec.has_box("Connection Error", "Timeout"); };

    ASSERT_EQ(device.accept({{"mode", "signed"}, {"kx", 1}})["ev"], "accepted");
    ASSERT_EQ(device.next().value("ev", ""), "public_key") << Json(rec.all()).dump();
    // The loop is under way once it waits for its first status tick.
    ASSERT_TRUE(clock.next_due()) << Json(rec.all()).dump();
    for (auto s = 1s; s <= c.challenge_at; ++s) at(s);
    ASSERT_EQ(device.call({{"cmd", "hash"}, {"salt", "s4lt"}, {"challenge", "ch4llenge"}, {"password", "abc"}})["ev"],
              "sent");
    const Json login = device.next();
    ASSERT_EQ(login.value("type", ""), "login_request") << login.dump() << Json(rec.all()).dump();
    EXPECT_EQ(login.value("digest_ok", false), true) << login.dump();

    for (auto s = c.challenge_at + 1s; s < c.given_up_at; ++s) {
      at(s);
      ASSERT_FALSE(ended) << "given up at " << s.count() << " s: " << Json(rec.all()).dump();
      ASSERT_FALSE(timeout_box()) << s.count();
    }
    at(c.given_up_at);
    EXPECT_TRUE(ended) << Json(rec.all()).dump();
    EXPECT_TRUE(timeout_box()) << Json(rec.all()).dump();
    const auto silent = c.given_up_at - c.challenge_at;
    EXPECT_GE(silent, 30s);
    EXPECT_LE(silent, 60s);
    EXPECT_EQ(round_state(session), 2);
    EXPECT_EQ(device.next().value("ev", ""), "eof");
  }
}

TEST(SessionThread, AFailedConnectionIsShownBeforeTheEndEvent) {
  struct Case {
    const char* error;
    const char* shown;
  };
  const Case cases[] = {
      {"Failed to connect via rendezvous server", "Failed to connect via rendezvous server: Please try later"},
      {"Failed", "Failed: Please try later"},
      {"failed to reach", "failed to reach"},
      {"ID does not exist", "ID does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The connect road adds the hint to texts beginning with "Failed".
    client::io_loop::set_connection_setup(
        [text = client::with_retry_hint(c.error)](std::string, std::string, std::string, client::ConnType,
                                                  Session) -> asio::awaitable<wyq_common::Result<PeerConnection>> {
          co_return wyq_common::make_error(text);
        });
    Recorder rec;
    Session session = make_session(rec, "123456789");
    client::session::run_session_thread(session);
    client::io_loop::set_connection_setup(nullptr);
    const auto events = rec.all();
    ASSERT_GE(events.size(), 2u) << Json(events).dump();
    EXPECT_EQ(events.back(), Json({{"ev", "ended"}}));
    EXPECT_TRUE(rec.has_box("Connection Error", c.shown)) << Json(events).dump();
    EXPECT_EQ(round_state(session), 2);
  }
}

TEST(SessionThread, TheEndEventIsSentWhenTheRuntimeCannotBeBuilt) {
  client::session::set_runtime_factory([]() -> std::unique_ptr<asio::io_context> {
    throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "epoll_create1");
  });
  Recorder rec;
  Session session = make_session(rec, "127.0.0.1:1");
  client::session::run_session_thread(session);
  client::session::set_runtime_factory(nullptr);
  EXPECT_EQ(rec.all(), std::vector<Json>{Json({{"ev", "ended"}})});
  std::lock_guard lock(session.round().mu);
  EXPECT_EQ(session.round().generation, 1u);
  EXPECT_EQ(static_cast<uint8_t>(session.round().state), 0);
}

}  // namespace
