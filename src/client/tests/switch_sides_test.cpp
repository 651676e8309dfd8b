#include "ipc/switch_sides.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/session/session.h"
#include "client/session/switch_sides.h"
#include "ipc/connection.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "ipc_channel_support.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using client::ConnType;
using ipc_test::LoopThread;
using client::session::CommandReceiver;
using client::session::Session;
namespace fs = std::filesystem;

constexpr const char* kPeer = "123456789";

// What the session queued: the switch-sides codes sent to the peer, and "close".
std::vector<std::string> queued(CommandReceiver& rx) {
  std::vector<std::string> out;
  while (auto c = rx.try_pop()) {
    if (std::holds_alternative<client::cmd::Close>(*c)) {
      out.push_back("close");
    } else if (auto* m = std::get_if<client::cmd::Message>(&*c)) {
      if (m->msg.has_misc() && m->msg.misc().has_switch_sides_request()) {
        const auto& uuid = m->msg.misc().switch_sides_request().uuid;
        std::string hex;
        for (uint8_t b : uuid.span()) {
          static constexpr char kDigits[] = "0123456789abcdef";
          hex += kDigits[b >> 4];
          hex += kDigits[b & 15];
        }
        out.push_back("code " + hex);
      } else {
        out.push_back("other message");
      }
    }
  }
  return out;
}

class SwitchSides : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    saved_app_ = wyq_common::config::get_app_name();
    wyq_common::config::set_app_name("PtSwitch" + std::to_string(::getpid()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
    wyq_common::config::set_app_name(saved_app_);
    test::TempHome::TearDown();
  }
  Session make() {
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(
        [this](const nlohmann::json& e) { events_.push_back(e.dump()); }, false);
    auto s = Session::create(handler, kPeer, ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
    s.set_sender(rx_.sender());
    return s;
  }
  // The main channel answered by `answer` once (none: no answer); returns what it was asked.
  std::future<std::string> fake_server(LoopThread& loop, std::optional<ipc::Data> answer) {
    std::promise<void> bound;
    auto ready = bound.get_future();
    auto asked = std::make_shared<std::promise<std::string>>();
    auto result = asked->get_future();
    asio::co_spawn(loop.io(), [&bound, asked, answer]() -> asio::awaitable<void> {
      auto l = co_await ipc::new_listener("");
      bound.set_value();
      if (!l) co_return;
      auto [ec, socket] = co_await l->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ipc::Connection conn(std::move(socket));
      auto got = co_await conn.next();
      const auto* request = got && *got ? std::get_if<ipc::Data::SwitchSidesRequest>(&(*got)->value) : nullptr;
      asked->set_value(request ? request->value : "?");
      if (answer) (void)co_await conn.send(*answer);
      // Held open until the other side lets go.
      (void)co_await conn.next();
    }, asio::detached);
    ready.get();
    return result;
  }

  std::string saved_app_;
  std::vector<std::string> events_;
  CommandReceiver rx_;
};

TEST_F(SwitchSides, TheSessionServersCodeReachesThePeerAndIsTakenOnce) {
  LoopThread loop;
  std::promise<void> bound;
  asio::co_spawn(loop.io(), [&bound]() -> asio::awaitable<void> {
    auto l = co_await ipc::new_listener("");
    bound.set_value();
    if (l) (void)co_await ipc::serve_listener(std::move(*l), "");
  }, asio::detached);
  bound.get_future().get();

  auto s = make();
  client::session::viewer_switch_sides_thread(s);
  const auto sent = queued(rx_);
  ASSERT_EQ(sent.size(), 1u);
  const auto issued = ipc::take_switch_sides_uuid(kPeer);
  ASSERT_TRUE(issued.has_value());
  std::string hex;
  for (uint8_t b : *issued) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  EXPECT_EQ(sent[0], "code " + hex);
  // The code is good for one connection back only.
  EXPECT_FALSE(ipc::take_switch_sides_uuid(kPeer).has_value());
  EXPECT_TRUE(events_.empty());
}

TEST_F(SwitchSides, OnlyAUuidAnswerIsSentOnAndTheSwitchedBackSessionClosesEitherWay) {
  struct Case {
    const char* name;
    std::optional<ipc::Data> answer;
    bool switched_back;
    std::vector<std::string> sent;
  } cases[] = {
      {"hyphenated uuid, bytes in text order",
       ipc::Data{ipc::Data::SwitchSidesRequest{"0123abcd-89AB-cdef-0011-2233445566ff"}}, false,
       {"code 0123abcd89abcdef00112233445566ff"}},
      {"plain hex uuid", ipc::Data{ipc::Data::SwitchSidesRequest{"ff23abcd89abcdef0011223344556601"}}, true,
       {"code ff23abcd89abcdef0011223344556601", "close"}},
      {"not a uuid", ipc::Data{ipc::Data::SwitchSidesRequest{"not-a-uuid"}}, false, {}},
      {"another kind of answer", ipc::Data{ipc::Data::TestRendezvousServer{}}, true, {"close"}},
      {"no answer in time", std::nullopt, true, {"close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopThread loop;
    auto asked = fake_server(loop, c.answer);
    auto s = make();
    if (c.switched_back) {
      client::session::switch_sides_thread(s);
    } else {
      client::session::viewer_switch_sides_thread(s);
    }
    EXPECT_EQ(asked.get(), kPeer);
    EXPECT_EQ(queued(rx_), c.sent);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(SwitchSides, WithoutASessionServerOnlyAnInfoLineIsLeft) {
  wyq_common::log::Capture logs;
  auto s = make();
  client::session::viewer_switch_sides_thread(s);
  EXPECT_TRUE(queued(rx_).empty());
  client::session::switch_sides_thread(s);
  EXPECT_EQ(queued(rx_), (std::vector<std::string>{"close"}));
  size_t lines = 0;
  for (const auto& r : logs.records())
    if (r.message.starts_with("server not started (will try to start): ")) {
      ++lines;
      EXPECT_EQ(r.level, wyq_common::log::Level::Info);
    }
  EXPECT_EQ(lines, 2u);  // once per step
  EXPECT_TRUE(events_.empty());
}

}  // namespace
