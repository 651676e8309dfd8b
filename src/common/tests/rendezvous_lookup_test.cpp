// The rendezvous server and NAT type a viewer takes from the session server over
// the main channel, against a scripted channel peer, and their local fall-backs.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "common/servers/servers.h"
#include "ipc/connection.h"
#include "ipc/data.h"
#include "ipc/listener.h"
#include "ipc_channel_support.h"

namespace {

using ipc::Data;
using ipc_test::LoopThread;
using wyq_common::config::Config;
using namespace std::chrono_literals;

// Answers each request on the main channel with `reply` (nothing when absent),
// and records the requests.
class ScriptedMain {
 public:
  explicit ScriptedMain(std::optional<Data> reply) : reply_(std::move(reply)) {
    std::promise<std::string> bound;
    auto f = bound.get_future();
    asio::co_spawn(loop_.io(), serve(bound), asio::detached);
    const std::string error = f.get();
    EXPECT_EQ(error, "");
  }
  std::vector<Data> requests() {
    std::promise<std::vector<Data>> p;
    asio::post(loop_.io(), [&] { p.set_value(requests_); });
    return p.get_future().get();
  }

 private:
  asio::awaitable<void> serve(std::promise<std::string>& bound) {
    auto l = co_await ipc::new_listener("");
    if (!l) {
      bound.set_value(l.error().message);
      co_return;
    }
    bound.set_value("");
    for (;;) {
      auto [ec, sock] = co_await l->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, answer(ipc::Connection(std::move(sock))), asio::detached);
    }
  }
  asio::awaitable<void> answer(ipc::Connection conn) {
    auto got = co_await conn.next();
    if (!got || !*got) co_return;
    requests_.push_back(**got);
    if (reply_) (void)co_await conn.send(*reply_);
    // Held open, so a missing answer is a silence rather than an end.
    asio::steady_timer hold(co_await asio::this_coro::executor, 5s);
    co_await hold.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::optional<Data> reply_;
  std::vector<Data> requests_;
  LoopThread loop_;  // last: stopped before the members its tasks use
};

using test::run;

Data config_reply(std::string name, std::optional<std::string> value) {
  return Data{Data::Config{std::tuple{std::move(name), std::move(value)}}};
}

class RendezvousLookup : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
    (void)Config::set_option("custom-rendezvous-server", "local.example:21116");
    Config::set_nat_type(1);
  }
};

TEST_F(RendezvousLookup, TheSessionServersAnswerIsSplitThenChosen) {
  // Its own server, then its list, empty pieces included.
  ScriptedMain main(config_reply("rendezvous_server", "rs.example:1,a.example,,rs.example:1"));
  const auto got = run(common::get_rendezvous_server_async(1000));
  EXPECT_EQ(got.server, "rs.example:1");
  EXPECT_EQ(got.servers, (std::vector<std::string>{"a.example:21116", ":21116"}));
  EXPECT_TRUE(got.contained);
  const auto asked = main.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], config_reply("rendezvous_server", std::nullopt));
}

TEST_F(RendezvousLookup, AnythingButTheAnswerGivesTheLocalChoice) {
  // The local configuration: its server is its whole list.
  const common::RendezvousServerChoice local{"local.example:21116", {}, true};
  struct Case {
    const char* what;
    std::optional<Data> reply;
  };
  const Case cases[] = {
      {"another name", config_reply("rendezvous_servers", "rs.example:1")},
      {"no value", config_reply("rendezvous_server", std::nullopt)},
      {"another kind", Data{Data::NatType{2}}},
      {"silence", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedMain main(c.reply);
    const auto start = std::chrono::steady_clock::now();
    const auto got = run(common::get_rendezvous_server_async(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
    EXPECT_EQ(got.server, local.server) << c.what;
    EXPECT_EQ(got.servers, local.servers) << c.what;
    EXPECT_EQ(got.contained, local.contained) << c.what;
  }
  // No session server at all.
  const auto alone = run(common::get_rendezvous_server_async(300));
  EXPECT_EQ(alone.server, local.server);
}

TEST_F(RendezvousLookup, TheNatTypeAnsweredIsStoredElseTheLocalOneIsUsed) {
  {
    ScriptedMain main(Data{Data::NatType{std::nullopt}});
    EXPECT_EQ(run(common::get_nat_type_async(300)), 1);
  }
  {
    ScriptedMain main(std::nullopt);
    EXPECT_EQ(run(common::get_nat_type_async(300)), 1);
  }
  EXPECT_EQ(run(common::get_nat_type_async(300)), 1);
  ScriptedMain main(Data{Data::NatType{2}});
  EXPECT_EQ(run(common::get_nat_type_async(300)), 2);
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_EQ(main.requests().at(0), (Data{Data::NatType{std::nullopt}}));
}

}  // namespace
