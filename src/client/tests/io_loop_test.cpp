// The session thread and the first session loop, on a loopback stream whose far
// end the test plays.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/connect.h"
#include "client/io_loop/io_loop.h"
#include "wyq_common/transport.h"

namespace {

using client::io_loop::IoLoop;
using client::io_loop::PeerConnection;
using ui_session_interface::Session;
using Json = nlohmann::json;

struct Recorder {
  std::mutex mu;
  std::vector<Json> events;
  ui_session_interface::EventSink sink() {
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
  auto handler = std::make_shared<ui_session_interface::ViewerScreenHandler>(rec.sink(), false);
  return Session::create(handler, std::move(id), client::ConnType::DefaultConn, std::nullopt, std::nullopt,
                         std::nullopt);
}

// Two ends of one loopback TCP connection, each framed.
std::pair<wyq_common::Stream, wyq_common::Stream> stream_pair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  auto wrap = [](asio::ip::tcp::socket s) {
    auto local = s.local_endpoint();
    return wyq_common::Stream(
        wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
  };
  return {wrap(std::move(a)), wrap(std::move(b))};
}

uint8_t round_state(const Session& s) {
  std::lock_guard lock(s.round().mu);
  return s.round().state;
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
    auto [near, far] = stream_pair(ctx);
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
          } else if (c.far == Far::Hangs) {
            far_end.reset();
          } else {
            session.send(client::cmd::Close{});
            auto item = co_await far_end->next();
            if (item && *item) {
              auto decoded = message::Message::parse_from_bytes(**item);
              if (decoded) received = std::move(*decoded);
            }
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
    ui_session_interface::run_session_thread(session);
    client::io_loop::set_connection_setup(nullptr);
    const auto events = rec.all();
    ASSERT_GE(events.size(), 2u) << Json(events).dump();
    EXPECT_EQ(events.back(), Json({{"ev", "ended"}}));
    EXPECT_TRUE(rec.has_box("Connection Error", c.shown)) << Json(events).dump();
    EXPECT_EQ(round_state(session), 2);
  }
}

TEST(SessionThread, TheEndEventIsSentWhenTheRuntimeCannotBeBuilt) {
  ui_session_interface::set_runtime_factory([]() -> std::unique_ptr<asio::io_context> {
    throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "epoll_create1");
  });
  Recorder rec;
  Session session = make_session(rec, "127.0.0.1:1");
  ui_session_interface::run_session_thread(session);
  ui_session_interface::set_runtime_factory(nullptr);
  EXPECT_EQ(rec.all(), std::vector<Json>{Json({{"ev", "ended"}})});
  std::lock_guard lock(session.round().mu);
  EXPECT_EQ(session.round().generation, 1u);
  EXPECT_EQ(session.round().state, 0);
}

}  // namespace
