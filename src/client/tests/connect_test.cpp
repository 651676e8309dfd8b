// The connection start: direct targets, the race of attempts, the retry hint,
// the direct-failures record, the insecure-connection prompt and the option readers.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio_test_support.h"
#include "client/connect/connect.h"
#include "common/servers/servers.h"
#include "wyq_common/config/config.h"
#include "temp_home.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"

namespace {

using namespace std::chrono_literals;
using client::Attempt;
using client::ConnectionRecord;
using Clock = std::chrono::steady_clock;

TEST(DirectTarget, AddressesAndHostsWithPortsAreDialled) {
  struct Case {
    const char* peer;
    bool direct;
  } cases[] = {
      {"192.168.1.7", true},
      {"192.168.1.7:4000", true},
      {"[fe80::1]:4000", true},
      {"fe80::1", true},
      {"desk.example.com:21118", true},
      {"DESK.Example.COM:1", true},
      {"a-b.c0.example-net:65535", true},
      {"desk.example.com", false},     // no port: an identity
      {"desk.example.com:", false},    // colon without digits
      {"desk_1.example.com:80", false},  // underscore
      {"desk.example.com:123456", false},
      {"localhost:80", false},         // one label only
      {"desk.example.c0m:80", false},  // final label must be letters
      {"-desk.example.com:80", false},
      {"123456789", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(client::is_direct_target(c.peer), c.direct) << c.peer;
}

TEST(RetryHint, FailedTextsGainTheHint) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Failed to connect via rendezvous server", "Failed to connect via rendezvous server: Please try later"},
      {"Failed", "Failed: Please try later"},
      {"failed to connect", "failed to connect"},
      {"Fail", "Fail"},
      {"Key mismatch", "Key mismatch"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client::with_retry_hint(c.in), c.out) << c.in;
}

TEST(RelayFallbackDelay, SecondsToMilliseconds) {
  struct Case {
    const char* text;
    uint64_t ms;
  } cases[] = {
      {"1.5", 1500}, {" 2 ", 2000}, {"0.0004", 0}, {"0.0005", 1}, {"+3", 3000}, {"1e1", 10000},
      {"0", 2500},   {"-2", 2500},  {"abc", 2500}, {"", 2500},    {"inf", 2500}, {"nan", 2500},
      {"1.5s", 2500}, {"1e30", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(client::parse_relay_fallback_delay(c.text), c.ms) << c.text;
}

// ---- the race ----

ConnectionRecord record(const asio::any_io_executor& ex, bool direct, const char* label) {
  ConnectionRecord rec(wyq_common::Stream(
      wyq_common::FramedStream(std::make_unique<test::ScriptedTransport>(ex), wyq_common::TcpEndpoint{})));
  rec.direct = direct;
  rec.transport = label;
  return rec;
}

// An attempt that ends after `after` with a record or an error; `ran_out` counts
// the ones that were not cancelled first.
Attempt fake(std::chrono::milliseconds after, bool ok, bool direct, const char* label,
             std::shared_ptr<int> finished = nullptr) {
  return [=]() -> asio::awaitable<client::Result<ConnectionRecord>> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, after);
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return client::make_error("cancelled");
    if (finished) ++*finished;
    if (!ok) co_return client::make_error(std::string(label) + " failed");
    co_return record(ex, direct, label);
  };
}

// The loop outlives the record: the record's stream holds a timer of it.
struct RaceOutcome {
  std::unique_ptr<asio::io_context> io;
  client::Result<ConnectionRecord> result;
  Clock::duration took;
};

RaceOutcome race(std::vector<Attempt> fallbacks, Attempt webrtc, uint64_t delay_ms) {
  auto io = std::make_unique<asio::io_context>();
  const auto t0 = Clock::now();
  auto r = test::run(*io, client::race_webrtc_with_fallback(std::move(fallbacks), std::move(webrtc), delay_ms));
  const auto took = Clock::now() - t0;
  return {std::move(io), std::move(r), took};
}

TEST(Race, DirectResultWinsAtOnce) {
  std::vector<Attempt> fb;
  fb.push_back(fake(0ms, true, false, "Relay"));
  auto out = race(std::move(fb), fake(20ms, true, true, "UDP"), 60000);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_STREQ(out.result->transport, "UDP");
  EXPECT_LT(out.took, 5s);  // not the hold delay
}

TEST(Race, RelayedResultIsHeldForTheDelay) {
  std::vector<Attempt> fb;
  fb.push_back(fake(0ms, true, false, "Relay"));
  auto out = race(std::move(fb), fake(60000ms, true, true, "UDP"), 150);
  ASSERT_TRUE(out.result);
  EXPECT_STREQ(out.result->transport, "Relay");
  EXPECT_GE(out.took, 150ms);
  EXPECT_LT(out.took, 30s);
}

TEST(Race, HeldResultReturnsWhenTheOtherLegFails) {
  std::vector<Attempt> fb;
  fb.push_back(fake(0ms, true, false, "Relay"));
  auto out = race(std::move(fb), fake(30ms, false, true, "UDP"), 60000);
  ASSERT_TRUE(out.result);
  EXPECT_STREQ(out.result->transport, "Relay");
  EXPECT_LT(out.took, 30s);
}

TEST(Race, FirstOfTwoRelayedResultsIsKept) {
  std::vector<Attempt> fb;
  fb.push_back(fake(0ms, true, false, "Relay"));
  auto out = race(std::move(fb), fake(20ms, true, false, "WebRTC"), 60000);
  ASSERT_TRUE(out.result);
  EXPECT_STREQ(out.result->transport, "Relay");
  // The second relayed result ended the race: nothing else was running.
  EXPECT_LT(out.took, 30s);
}

TEST(Race, RelayedResultWithNothingElseRunningReturnsAtOnce) {
  std::vector<Attempt> fb;
  fb.push_back(fake(0ms, false, true, "TCP"));
  auto out = race(std::move(fb), fake(10ms, true, false, "Relay"), 60000);
  ASSERT_TRUE(out.result);
  EXPECT_STREQ(out.result->transport, "Relay");
  EXPECT_LT(out.took, 30s);
}

TEST(Race, BothLegsFailWithOneWarningAndTheLaterError) {
  struct Case {
    std::chrono::milliseconds webrtc_after, fallback_after;
    const char* warning;
    const char* error;
  } cases[] = {
      {0ms, 20ms, "WebRTC leg also failed: W failed", "F failed"},
      {20ms, 0ms, "fallback leg also failed: F failed", "W failed"},
  };
  for (const auto& c : cases) {
    wyq_common::log::Capture capture;
    std::vector<Attempt> fb;
    fb.push_back(fake(c.fallback_after, false, true, "F"));
    auto out = race(std::move(fb), fake(c.webrtc_after, false, true, "W"), 60000);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, c.error);
    int warnings = 0;
    for (const auto& r : capture.records()) {
      if (r.level == wyq_common::log::Level::Warn && r.message.find("also failed") != std::string::npos) {
        ++warnings;
        EXPECT_EQ(r.message, c.warning);
      }
    }
    EXPECT_EQ(warnings, 1);
  }
}

TEST(Race, LosersAreCancelled) {
  auto finished = std::make_shared<int>(0);
  std::vector<Attempt> fb;
  fb.push_back(fake(60000ms, true, false, "Relay", finished));
  auto out = race(std::move(fb), fake(0ms, true, true, "UDP", finished), 60000);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(*finished, 1);  // the relay attempt never ran out its minute
  EXPECT_LT(out.took, 30s);
}

TEST(FirstSuccess, FirstWinsAndAllFailedGivesTheLastError) {
  {
    asio::io_context io;
    std::vector<Attempt> a;
    a.push_back(fake(30ms, true, true, "TCP"));
    a.push_back(fake(0ms, true, true, "UDP"));
    auto r = test::run(io, client::run_first_success(std::move(a)));
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->transport, "UDP");
  }
  {
    asio::io_context io;
    std::vector<Attempt> a;
    a.push_back(fake(20ms, false, true, "TCP"));
    a.push_back(fake(0ms, false, true, "UDP"));
    auto r = test::run(io, client::run_first_success(std::move(a)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "TCP failed");
  }
  {
    asio::io_context io;
    auto r = test::run(io, client::run_first_success({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No direct transport available");
  }
}

// ---- the peer's direct_failures ----

class DirectFailures : public test::TempHome {};

TEST_F(DirectFailures, ChangesOnlyToAgreeWithTheOutcome) {
  struct Case {
    int32_t stored;
    bool direct;
    bool request_relay;
    int32_t after;
    bool logged;
  } cases[] = {
      {1, true, false, 0, true},  {0, false, false, 1, true}, {0, true, false, 0, false},
      {1, false, false, 1, false}, {5, false, false, 5, false}, {0, false, true, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "peer" + std::to_string(n++);
    auto pc = wyq_common::config::PeerConfig::load(id);
    pc.direct_failures = c.stored;
    pc.store_locked(id);
    client::SessionConfigCell cell;
    cell.cfg.id = id;
    cell.cfg.config = pc;
    cell.cfg.request_relay = c.request_relay;
    wyq_common::log::Capture capture;
    client::record_direct_outcome(cell, c.direct);
    EXPECT_EQ(cell.cfg.config.direct_failures, c.after) << id;
    EXPECT_EQ(wyq_common::config::PeerConfig::load(id).direct_failures, c.after) << id;
    bool logged = false;
    for (const auto& r : capture.records()) {
      logged |= r.message == "direct_failures updated to " + std::to_string(c.after);
    }
    EXPECT_EQ(logged, c.logged) << id;
  }
}

// ---- the insecure-connection prompt ----

struct BoxUi : client::session::SessionUiHandler {
  std::vector<std::string> boxes;
  void show_msgbox(std::string_view type, std::string_view title, std::string_view text) override {
    boxes.push_back(std::string(type) + "|" + std::string(title) + "|" + std::string(text));
  }
  void show_peer_info(const message::PeerInfo&) override {}
  void hide_waiting() override {}
  void show_connected(client::ConnType) override {}
  void show_display_switch(const message::SwitchDisplay&) override {}
  void show_chat_message(std::string_view) override {}
  void notify_switched_back(std::string_view) override {}
  void notify_first_frame() override {}
  nlohmann::json end_event() const override { return {}; }
  void emit(nlohmann::json) override {}
};

TEST(InsecurePrompt, DecisionsAndDiscardedCommands) {
  struct Case {
    const char* name;
    std::vector<client::SessionCommand> before;
    std::optional<client::SessionCommand> decision;  // nothing: every sender goes away
    bool go_on;
  } cases[] = {
      {"accept", {client::cmd::Login{}, client::cmd::RemoveDir{}}, client::cmd::AcceptInsecure{}, true},
      {"close", {client::cmd::Login{}}, client::cmd::Close{}, false},
      {"cancel", {}, client::cmd::Cancel{}, false},
      {"senders gone", {client::cmd::Login{}}, std::nullopt, false},
  };
  for (auto& c : cases) {
    auto ui = std::make_shared<BoxUi>();
    auto session = client::session::Session::create(ui, "123456789", client::ConnType::DefaultConn,
                                                         std::nullopt, std::nullopt, std::nullopt);
    channel::Mailbox<client::SessionCommand> box;
    asio::io_context io;
    std::optional<bool> result;
    asio::co_spawn(io, client::warn_insecure_connection(session, box.rx),
                   [&](std::exception_ptr, bool v) { result = v; });
    io.run_one();  // the prompt waits
    ASSERT_FALSE(result) << c.name;
    // Pushed from another thread, as the viewer does.
    std::thread([&, tx = std::move(box.tx)]() mutable {
      for (auto& cmd : c.before) (void)tx.push(cmd);
      if (c.decision) (void)tx.push(*c.decision);
    }).join();
    io.restart();
    io.run();
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.go_on) << c.name;
    EXPECT_EQ(box.rx.size(), 0u) << c.name;  // the other commands were read and dropped
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0], "insecure-connection-nocancel-hasclose|Insecure Connection|conn-e2ee-unavailable-tip");
  }
}

// ---- incoming-only devices ----

class IncomingOnly : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    wyq_common::config::FIXED_SETTINGS().set("conn-type", "incoming");
  }
  void TearDown() override {
    wyq_common::config::FIXED_SETTINGS().clear();
    test::TempHome::TearDown();
  }
};

TEST_F(IncomingOnly, RefusedBeforeAnyDialWithoutAUsableSwitchSidesUuid) {
  struct Case {
    client::ConnType kind;
    std::optional<std::string> uuid;
  } cases[] = {
      {client::ConnType::FileTransfer, "0d3c5a1e-4f6b-4c1a-9b2e-7a8f9c0d1e2f"},
      {client::ConnType::DefaultConn, std::nullopt},
      {client::ConnType::DefaultConn, "0d3c5a1e-4f6b-4c1a-9b2e"},
      {client::ConnType::DefaultConn, "{0d3c5a1e4f6b4c1a9b2e7a8f9c0d1e2f}"},
  };
  for (const auto& c : cases) {
    auto session = client::session::Session::create(std::make_shared<BoxUi>(), "192.0.2.1", c.kind, c.uuid,
                                                         std::nullopt, std::nullopt);
    asio::io_context io;
    // An address peer: had the check passed, a dial would follow.
    auto r = test::run(io, client::Client::start("192.0.2.1", "", "", c.kind, session));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Incoming only mode") << c.uuid.value_or("none");
  }
}

// ---- option readers ----

class PunchOptions : public test::TempHome {};

TEST_F(PunchOptions, TcpPunchOffOnlyWhenAnotherTransportIsOn) {
  struct Case {
    const char *tcp, *udp, *ipv6, *webrtc;
    bool on;
  } cases[] = {
      {"Y", "N", "N", "N", true}, {"", "N", "N", "N", true}, {"N", "N", "N", "N", true},
      {"N", "N", "N", "Y", false}, {"N", "Y", "N", "N", false}, {"N", "N", "Y", "N", false},
  };
  using wyq_common::config::LocalConfig;
  for (const auto& c : cases) {
    LocalConfig::set_option("enable-tcp-punch", c.tcp);
    LocalConfig::set_option("enable-udp-punch", c.udp);
    LocalConfig::set_option("enable-ipv6-punch", c.ipv6);
    LocalConfig::set_option("enable-webrtc", c.webrtc);
    EXPECT_EQ(client::punch_options(), c.on) << c.tcp << c.udp << c.ipv6 << c.webrtc;
  }
}

// ---- the API server address ----

class ApiServerUrl : public test::TempHome {
 protected:
  void TearDown() override {
    wyq_common::config::BUILTIN_SETTINGS().clear();
    test::TempHome::TearDown();
  }
};

TEST_F(ApiServerUrl, HostOfTheConfiguredApiServer) {
  using wyq_common::config::BUILTIN_SETTINGS;
  using wyq_common::config::Config;
  struct Case {
    const char* api;
    const char* register_device;
    const char* url;
    bool same;
  } cases[] = {
      {"http://api.corp.example:21114", "", "http://API.Corp.Example/path", true},
      {"http://api.corp.example:21114", "", "https://api.corp.example:9999/x", true},
      {"http://api.corp.example:21114", "", "http://other.example/x", false},
      {"http://api.corp.example:21114", "N", "http://api.corp.example/x", false},
      {"api.corp.example:21114", "", "http://api.corp.example/x", false},  // no scheme: no host
      {"https://admin.pellamtarnovel.net", "", "https://admin.pellamtarnovel.net/x", false},
      {"https://pellamtarnovel.net.", "", "https://pellamtarnovel.net/x", false},
      {"not a url", "", "http://not a url/", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Config::set_option("api-server", c.api));
    BUILTIN_SETTINGS().set("register-device", c.register_device);
    EXPECT_EQ(common::resolve_api_server_url(c.url), c.same) << c.api << " " << c.url;
  }
}

TEST_F(ApiServerUrl, HttpsApiPortIsDroppedUnlessAllowed) {
  using wyq_common::config::BUILTIN_SETTINGS;
  EXPECT_EQ(common::get_api_server("https://api.example:21114/", ""), "https://api.example");
  EXPECT_EQ(common::get_api_server("http://api.example:21114", ""), "http://api.example:21114");
  BUILTIN_SETTINGS().set("allow-https-21114", "Y");
  EXPECT_EQ(common::get_api_server("https://api.example:21114/", ""), "https://api.example:21114");
  BUILTIN_SETTINGS().set("register-device", "N");
  EXPECT_EQ(common::get_api_server("https://api.example:21114/", ""), "");
}

}  // namespace
