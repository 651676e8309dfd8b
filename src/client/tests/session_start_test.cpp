#include "client/start/session_start.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/io_loop/io_loop.h"
#include "client/session/session.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/log.h"

namespace {

using client::ConnType;
using nlohmann::json;
using client::session::CommandReceiver;
using client::session::Session;

// One forward the entry started, with its queue.
struct Forward {
  int32_t local_port = 0;
  std::string host;
  int32_t remote_port = 0;
  std::string token;
  std::shared_ptr<CommandReceiver> rx;
  // What reached the queue: "close", "message" or "other".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto c = rx->try_pop())
      out.push_back(std::holds_alternative<client::cmd::Close>(*c)     ? "close"
                    : std::holds_alternative<client::cmd::Message>(*c) ? "message"
                                                                        : "other");
    return out;
  }
};

class SessionStart : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    client::session::set_port_forward_runner(
        [this](Session, int32_t lp, std::string host, int32_t rp, CommandReceiver rx, std::string,
               std::string token) -> asio::awaitable<void> {
          forwards_.push_back({lp, std::move(host), rp, std::move(token),
                               std::make_shared<CommandReceiver>(std::move(rx))});
          co_return;
        });
  }
  void TearDown() override {
    client::session::set_port_forward_runner(nullptr);
    client::io_loop::set_connection_setup(nullptr);
    test::TempHome::TearDown();
  }
  Session make(ConnType kind, std::vector<std::string> args = {}) {
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(
        [this](const json& e) { events_.push_back(e); }, false);
    auto s = Session::create(handler, "123456789", kind, std::nullopt, std::nullopt, std::nullopt);
    s.args = std::move(args);
    return s;
  }
  void run_entry(Session s) {
    asio::io_context io;
    asio::co_spawn(io, client::session::io_loop(std::move(s), 1), asio::detached);
    io.run();
  }
  std::vector<json> boxes() {
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.value("ev", "") == "msgbox") out.push_back(e);
    return out;
  }

  std::vector<Forward> forwards_;
  std::vector<json> events_;
};

TEST_F(SessionStart, SignedDecimalParsing) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {{"8080", 8080},        {"+8080", 8080},          {"-5", -5},       {"", std::nullopt},
               {"+", std::nullopt},   {"-", std::nullopt},      {"+-5", std::nullopt}, {" 80", std::nullopt},
               {"80a", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
               {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(client::session::parse_i32(c.text), c.value) << c.text;
}

TEST_F(SessionStart, CommandLineForwardNeedsThreeArgumentsAndPositivePorts) {
  const std::string usage(client::session::kPortForwardUsage);
  const struct {
    std::vector<std::string> args;
    std::optional<int32_t> listen_port;  // none: the usage box, no forward
  } cases[] = {
      {{"8080", "localhost", "3389"}, 8080},
      {{"+8080", "localhost", "3389"}, 8080},
      {{"8080", "localhost"}, std::nullopt},
      {{"8080", "localhost", "3389", "x"}, std::nullopt},
      {{"0", "localhost", "3389"}, std::nullopt},
      {{"-1", "localhost", "3389"}, std::nullopt},
      {{"8080", "localhost", "rdp"}, std::nullopt},
  };
  wyq_common::config::LocalConfig::set_option("access_token", "tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " / " + std::to_string(c.args.size()));
    forwards_.clear();
    events_.clear();
    run_entry(make(ConnType::PortForward, c.args));
    if (!c.listen_port) {
      EXPECT_TRUE(forwards_.empty());
      ASSERT_EQ(boxes().size(), 1u);
      EXPECT_EQ(boxes()[0], (json{{"ev", "msgbox"}, {"type", "error"}, {"title", "Error"}, {"text", usage}}));
      continue;
    }
    ASSERT_EQ(forwards_.size(), 1u);
    EXPECT_EQ(forwards_[0].local_port, *c.listen_port);
    EXPECT_EQ(forwards_[0].host, "localhost");
    EXPECT_EQ(forwards_[0].remote_port, 3389);
    EXPECT_EQ(forwards_[0].token, "tok");
    EXPECT_TRUE(boxes().empty());
  }
}

TEST_F(SessionStart, RdpForwardTakesItsPortAndCredentialsFromTheSession) {
  const struct {
    const char* rdp_port;
    int32_t port;
    std::string password;
  } cases[] = {{"", 3389, std::string("pa\0ss", 5)},
               {"rdp", 3389, std::string("pa\0ss", 5)},
               {"-5", -5, "secret"},
               {"3390", 3390, "secret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rdp_port);
    forwards_.clear();
    auto s = make(ConnType::Rdp);
    s.config()->write([&](client::SessionConfig& cfg) {
      cfg.config.options["rdp_port"] = c.rdp_port;
      cfg.config.options["rdp_username"] = "ada";
      cfg.config.options["rdp_password"] = c.password;
      return 0;
    });
    ::setenv("rdp_password", "stale", 1);
    run_entry(s);
    ASSERT_EQ(forwards_.size(), 1u);
    EXPECT_EQ(forwards_[0].local_port, 0);
    EXPECT_EQ(forwards_[0].host, "");
    EXPECT_EQ(forwards_[0].remote_port, c.port);
    EXPECT_STREQ(std::getenv("rdp_username"), "ada");
    // A value the environment cannot hold is not cut short, nor left stale, and
    // no password is put there for the children to inherit.
    EXPECT_EQ(std::getenv("rdp_password"), nullptr);
  }
}

TEST_F(SessionStart, AForwardOnATakenPortSaysSoAndEnds) {
  client::session::set_port_forward_runner(nullptr);
  asio::io_context held_io;
  asio::ip::tcp::acceptor held(held_io, {asio::ip::address_v4::loopback(), 0});
  const auto port = std::to_string(held.local_endpoint().port());
  wyq_common::log::Capture logs;
  run_entry(make(ConnType::PortForward, {port, "localhost", "80"}));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0]["type"], "error");
  EXPECT_EQ(boxes()[0]["title"], "Error");
  EXPECT_EQ(boxes()[0]["text"], "Failed to listen on " + port + ": Address already in use");
  EXPECT_EQ(logs.count("port forward (:" + port + ") exit"), 1u);
}

TEST_F(SessionStart, SavedForwardsRunUnderTheDispatcher) {
  auto s = make(ConnType::PortForward);
  s.config()->write([](client::SessionConfig& c) {
    c.config.port_forwards = {{8080, "a", 80}, {0, "b", 81}, {9090, "c", -1}};
    return 0;
  });
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, client::session::io_loop(s, 1), [&](std::exception_ptr) { ended = true; });
  // Every saved forward is queued before the first one starts.
  while (forwards_.empty()) ASSERT_GT(io.run_one(), 0u);
  s.send(client::cmd::AddPortForward{7070, "d", 70});
  s.send(client::cmd::AddPortForward{6060, "e", 0});
  s.send(client::message_command({}));
  s.send(client::cmd::AddPortForward{8080, "f", 90});
  s.send(client::cmd::RemovePortForward{8080});
  s.send(client::cmd::RemovePortForward{5050});
  s.send(client::cmd::Close{});
  io.run();
  ASSERT_TRUE(ended);
  ASSERT_EQ(forwards_.size(), 3u);
  EXPECT_EQ(std::tie(forwards_[0].local_port, forwards_[0].host, forwards_[0].remote_port),
            std::make_tuple(8080, std::string("a"), 80));
  EXPECT_EQ(forwards_[1].local_port, 7070);
  EXPECT_EQ(std::tie(forwards_[2].local_port, forwards_[2].host), std::make_tuple(8080, std::string("f")));
  // Replaced: its queue closed after the message; the newer one alone was removed.
  EXPECT_EQ(forwards_[0].drain(), (std::vector<std::string>{"message"}));
  EXPECT_EQ(forwards_[1].drain(), (std::vector<std::string>{"message"}));
  EXPECT_EQ(forwards_[2].drain(), (std::vector<std::string>{"close"}));
  for (auto& f : forwards_) EXPECT_TRUE(f.rx->closed());
  // After the entry the session's queue has no consumer.
  s.send(client::cmd::Close{});
}

TEST_F(SessionStart, PortForwardMuxIsOffOnlyForN) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"Y", true}, {"n", true}, {"N", false}};
  for (const auto& c : cases) {
    wyq_common::config::LocalConfig::set_option("enable-port-forward-mux", c.value.value_or(""));
    EXPECT_EQ(client::port_forward_mux_enabled(), c.on) << c.value.value_or("(unset)");
    auto s = make(ConnType::PortForward, {"8080", "h", "80"});
    run_entry(s);
    EXPECT_EQ(s.config()->read([](const client::SessionConfig& cfg) { return cfg.tunnel_mux_enabled; }), c.on);
  }
}

TEST_F(SessionStart, OtherKindsRunTheSessionLoopWithTheAccessToken) {
  wyq_common::config::LocalConfig::set_option("access_token", "tok");
  std::vector<std::pair<ConnType, std::string>> setups;
  client::io_loop::set_connection_setup(
      [&](std::string, std::string, std::string token, ConnType kind,
          Session) -> asio::awaitable<client::io_loop::Result<client::io_loop::PeerConnection>> {
        setups.emplace_back(kind, token);
        co_return wyq_common::make_error("Failed to connect via relay server");
      });
  for (auto kind : {ConnType::DefaultConn, ConnType::FileTransfer, ConnType::ViewCamera, ConnType::Terminal}) {
    events_.clear();
    run_entry(make(kind));
    EXPECT_FALSE(boxes().empty()) << int(kind);
  }
  EXPECT_EQ(setups, (std::vector<std::pair<ConnType, std::string>>{{ConnType::DefaultConn, "tok"},
                                                                   {ConnType::FileTransfer, "tok"},
                                                                   {ConnType::ViewCamera, "tok"},
                                                                   {ConnType::Terminal, "tok"}}));
}

TEST_F(SessionStart, JobStatusIsWrittenOnlyWhenItChanged) {
  auto s = make(ConnType::FileTransfer);
  const auto file = wyq_common::config::PeerConfig::path("123456789");
  client::io_loop::sync_jobs_status(s, {}, {});
  EXPECT_FALSE(std::filesystem::exists(file));
  client::io_loop::sync_jobs_status(s, {R"({"id":1})"}, {});
  const auto stored = wyq_common::config::PeerConfig::load("123456789").transfer;
  EXPECT_EQ(stored.read_jobs, (std::vector<std::string>{R"({"id":1})"}));
  EXPECT_TRUE(stored.write_jobs.empty());
  EXPECT_EQ(s.config()->read([](const client::SessionConfig& c) { return c.config.transfer; }), stored);
}

}  // namespace
