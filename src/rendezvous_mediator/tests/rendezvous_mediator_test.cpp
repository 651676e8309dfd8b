// The mediator's pure parts: schedule, labels, answers, pacing, option changes.

#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "rendezvous_mediator/mediator.h"
#include "rendezvous_mediator/schedule.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/config/online_status.h"
#include "wyq_common/tls/tls_cache.h"

namespace {

using namespace std::chrono_literals;
namespace rm = rendezvous_mediator;
using wyq_common::config::Config;
using Clock = rm::Clock;

TEST(HostLabelOf, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"rs.example.net:21116", "rs"},
      {"10.0.0.1:21116", "10.0.0.1:21116"},
      {"-5.example:1", "-5.example:1"},
      {"+.example:1", "+"},
      {"-.example:1", "-"},
      {"2147483648.example:1", "2147483648"},
      {"localhost:21116", "localhost:21116"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rm::host_label_of(in), out) << in;
}

// Drives the schedule with a 1-second tick against a server that never answers;
// returns the instants (s) of registrations and the latency reported before each.
struct SilentRun {
  std::vector<int64_t> sent_at_s;
  std::vector<std::optional<int64_t>> latency_before;
  std::vector<int64_t> renewed_at_s;
};
SilentRun run_silent(bool custom, int64_t seconds) {
  const auto t0 = Clock::time_point{} + 1000s;
  rm::UdpSchedule schedule(rm::LoopSettings{}, t0);
  SilentRun run;
  for (int64_t s = 0; s <= seconds; ++s) {
    const auto now = t0 + std::chrono::seconds(s);
    auto action = schedule.on_tick(now, custom);
    if (action.renew_socket) run.renewed_at_s.push_back(s);
    if (action.send) {
      run.sent_at_s.push_back(s);
      run.latency_before.push_back(action.report_latency);
      schedule.sent(now);
    }
  }
  return run;
}

TEST(UdpSchedule, SilentServerGapsGrowBy3sTo30sAndLatencyMarkers) {
  auto run = run_silent(false, 400);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < run.sent_at_s.size(); ++i) gaps.push_back(run.sent_at_s[i] - run.sent_at_s[i - 1]);
  ASSERT_GE(gaps.size(), 12u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(gaps[i], 3 * static_cast<int64_t>(i + 1)) << i;
  for (size_t i = 10; i < gaps.size(); ++i) EXPECT_EQ(gaps[i], 30) << i;
  EXPECT_EQ(run.sent_at_s[0], 0);
  // The first registration is the first miss's base; misses 2 and 3 report 0, from 4 on -1.
  EXPECT_EQ(run.latency_before[0], std::nullopt);
  EXPECT_EQ(run.latency_before[1], std::nullopt);
  EXPECT_EQ(run.latency_before[2], 0);
  EXPECT_EQ(run.latency_before[3], 0);
  for (size_t i = 4; i < run.latency_before.size(); ++i) EXPECT_EQ(run.latency_before[i], -1) << i;
  // Renewals only on registrations from the fourth miss, and more than a minute apart.
  ASSERT_FALSE(run.renewed_at_s.empty());
  EXPECT_GT(run.renewed_at_s[0], 60);
  for (size_t i = 1; i < run.renewed_at_s.size(); ++i) EXPECT_GT(run.renewed_at_s[i] - run.renewed_at_s[i - 1], 60);
}

TEST(UdpSchedule, CustomServerKeepsEveryGapAt3s) {
  auto run = run_silent(true, 120);
  for (size_t i = 1; i < run.sent_at_s.size(); ++i) EXPECT_EQ(run.sent_at_s[i] - run.sent_at_s[i - 1], 3);
}

TEST(UdpSchedule, LatencyAveragingThresholdAndCeiling) {
  const auto t0 = Clock::time_point{} + 1000s;
  rm::UdpSchedule schedule(rm::LoopSettings{}, t0);
  schedule.sent(t0);
  EXPECT_EQ(schedule.on_answer(t0 + 900us), 900);
  schedule.sent(t0 + 10s);
  EXPECT_EQ(schedule.on_answer(t0 + 10s + 950us), std::nullopt);  // 31 + 870 = 901, under 3000 µs of change
  EXPECT_EQ(schedule.average_latency_us(), 901);
  // An answer 2 s late resets the failure count and the time-out but reports nothing.
  schedule.sent(t0 + 20s);
  schedule.on_tick(t0 + 24s, false);
  EXPECT_EQ(schedule.failed_registrations(), 1);
  EXPECT_EQ(schedule.register_timeout_ms(), 6000);
  schedule.sent(t0 + 24s);
  EXPECT_EQ(schedule.on_answer(t0 + 26s), std::nullopt);
  EXPECT_EQ(schedule.failed_registrations(), 0);
  EXPECT_EQ(schedule.register_timeout_ms(), 3000);
  // An answer with nothing sent is a latency of 0 (averaged in).
  schedule.sent(t0 + 30s);
  EXPECT_EQ(schedule.on_answer(t0 + 30s + 200ms), 200000 / 30 + 901 * 29 / 30);
}

TEST(UdpSchedule, AnswersKeepRegistrationPeriodic) {
  const auto t0 = Clock::time_point{} + 1000s;
  rm::UdpSchedule schedule(rm::LoopSettings{}, t0);
  std::vector<int64_t> sent;
  for (int64_t s = 0; s <= 50; ++s) {
    const auto now = t0 + std::chrono::seconds(s);
    if (schedule.on_tick(now, false).send) {
      sent.push_back(s);
      schedule.sent(now);
      schedule.on_answer(now + 1ms);
    }
  }
  // The answer came 1 ms after the send, so 15 s after it falls on the tick after.
  EXPECT_EQ(sent, (std::vector<int64_t>{0, 16, 32, 48}));
}

TEST(KeepAlive, ClampedBeforeMilliseconds) {
  EXPECT_EQ(rm::keep_alive_ms_from_seconds(30), 30000);
  EXPECT_EQ(rm::keep_alive_ms_from_seconds(0), 0);
  EXPECT_EQ(rm::keep_alive_ms_from_seconds(-4), 0);
  const int32_t big = rm::keep_alive_ms_from_seconds(std::numeric_limits<int32_t>::max());
  EXPECT_GT(big, 0);
  EXPECT_EQ(big, 86400 * 1000);
  EXPECT_GT(static_cast<int64_t>(big) + big / 2, 0);
}

TEST(QuickRetry, LinuxMeaningsOfTheResetAndNotFoundCodes) {
  EXPECT_TRUE(rm::is_quick_retry_error("rendezvous mediator error: Connection reset by peer"));
  EXPECT_TRUE(rm::is_quick_retry_error("rendezvous mediator error: Host not found (authoritative)"));
  EXPECT_TRUE(rm::is_quick_retry_error("rendezvous mediator error: Name or service not known"));
  EXPECT_FALSE(rm::is_quick_retry_error("rendezvous mediator error: Connection refused"));
  EXPECT_FALSE(rm::is_quick_retry_error("rendezvous mediator error: Rendezvous connection is timeout"));
  EXPECT_TRUE(rm::is_unresolved_host_error("rendezvous mediator error: Host not found (authoritative)"));
  EXPECT_TRUE(rm::is_unresolved_host_error("rendezvous mediator error: Name or service not known"));
  EXPECT_FALSE(rm::is_unresolved_host_error("rendezvous mediator error: Connection reset by peer"));
}

// An unresolvable host (the built-in default, offline) was looked up every 3 s
// for as long as the server ran; now the pauses grow to a minute.
TEST(QuickRetry, AHostThatDoesNotResolveIsRetriedLessAndLessOften) {
  rm::LoopSettings s;
  const struct {
    uint32_t streak;
    uint64_t wait_ms;
  } cases[] = {{1, 3000}, {2, 6000}, {3, 12000}, {4, 24000}, {5, 48000}, {6, 60000}, {40, 60000}, {4000000000u, 60000}};
  for (const auto& c : cases) EXPECT_EQ(rm::unresolved_host_wait_ms(s, c.streak), c.wait_ms) << c.streak;
  s.quick_retry_wait_ms = 50;
  s.unresolved_retry_limit_ms = 20;
  EXPECT_EQ(rm::unresolved_host_wait_ms(s, 3), 50u) << "never below the quick retry";
}

TEST(OnlineStatus, LargestLatencyOrZero) {
  auto& table = wyq_common::config::SERVER_LATENCIES();
  auto set = [&](std::map<std::string, int64_t> m) { table.set(std::move(m)); };
  set({});
  EXPECT_EQ(wyq_common::config::online_status(), 0);
  set({{"a:1", -1}, {"b:1", 0}});
  EXPECT_EQ(wyq_common::config::online_status(), 0);
  set({{"a:1", -1}});
  EXPECT_EQ(wyq_common::config::online_status(), -1);
  set({{"a:1", 900}, {"b:1", -1}});
  EXPECT_EQ(wyq_common::config::online_status(), 900);
  set({});
}

class MediatorStore : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    rm::MEDIATORS_STOP() = false;
    rm::RESTART_REQUESTED() = false;
    rm::DEPLOYMENT_REQUIRED() = false;
    rm::LAST_PK_REGISTRATION().set(std::nullopt);
    rm::UUID_MISMATCH_HOST().set({});
    rm::set_request_handlers({});
    forced_before_ = wyq_common::config::FORCED_RENDEZVOUS_SERVER().get();
  }
  void TearDown() override {
    rm::set_request_handlers({});
    // The process's forced server outlives the test: a later one would see its list.
    wyq_common::config::FORCED_RENDEZVOUS_SERVER().set(forced_before_);
    test::TempHome::TearDown();
  }

 private:
  std::string forced_before_;
};

// A stream channel whose written frames the test decodes.
struct RecordingChannel {
  asio::io_context io;
  test::ScriptedTransport* wire = nullptr;
  std::optional<wyq_common::Stream> stream;
  rm::ServerChannel channel{rm::ServerChannel::Stream{nullptr}};

  RecordingChannel() {
    auto t = std::make_unique<test::ScriptedTransport>(io.get_executor());
    wire = t.get();
    stream.emplace(wyq_common::tcp::FramedStream(std::move(t), {}));
    channel.via = rm::ServerChannel::Stream{&*stream};
  }
  std::vector<rendezvous::RendezvousMessage> sent() {
    std::vector<rendezvous::RendezvousMessage> out;
    wyq_common::bytes_codec::BytesCodec codec;
    std::vector<uint8_t> buf = wire->written;
    size_t pos = 0;
    for (;;) {
      auto frame = codec.decode_at(buf, pos);
      if (!frame || !*frame) break;
      auto msg = rendezvous::RendezvousMessage::parse_from_bytes(**frame);
      EXPECT_TRUE(msg);
      if (msg) out.push_back(*msg);
    }
    return out;
  }
};

rm::RendezvousMediator record_of(std::string host) {
  rm::RendezvousMediator r;
  r.host = host;
  r.host_label = rm::host_label_of(host);
  return r;
}

TEST_F(MediatorStore, RegisterPeerOrPkByConfirmationAndMismatchHost) {
  RecordingChannel rc;
  auto a = record_of("a.example:21116");
  auto b = record_of("b.example:21116");
  // Nothing confirmed (the confirmations are the process's: an earlier test may have made them).
  Config::set_key_confirmed(false);
  Config::set_host_key_confirmed(a.host_label, false);
  Config::set_host_key_confirmed(b.host_label, false);
  // Nothing confirmed: RegisterPk, with an empty old id and the device key.
  ASSERT_TRUE(test::run(rc.io, rm::send_register_peer(a, rc.channel)));
  // Global confirmation alone is not enough.
  Config::set_key_confirmed(true);
  ASSERT_TRUE(test::run(rc.io, rm::send_register_peer(a, rc.channel)));
  Config::set_host_key_confirmed(a.host_label, true);
  ASSERT_TRUE(test::run(rc.io, rm::send_register_peer(a, rc.channel)));
  // Another server resolves an identity conflict: b stays silent, a goes on.
  rm::UUID_MISMATCH_HOST().set(a.host);
  ASSERT_TRUE(test::run(rc.io, rm::send_register_peer(b, rc.channel)));
  ASSERT_TRUE(test::run(rc.io, rm::send_register_peer(a, rc.channel)));
  auto sent = rc.sent();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_TRUE(sent[0].has_register_pk());
  EXPECT_EQ(sent[0].register_pk().old_id, "");
  EXPECT_EQ(sent[0].register_pk().pk.size(), 32u);
  EXPECT_EQ(sent[0].register_pk().id, Config::get_id());
  EXPECT_FALSE(sent[0].register_pk().no_register_device);
  EXPECT_TRUE(sent[1].has_register_pk());
  ASSERT_TRUE(sent[2].has_register_peer());
  EXPECT_EQ(sent[2].register_peer().serial, 3);  // a stored serial of 0 reads as 3
  EXPECT_TRUE(sent[3].has_register_peer());
}

TEST_F(MediatorStore, NoRegisterDeviceOnlyForExactlyN) {
  for (auto [value, expected] : {std::pair{"N", true}, {"Y", false}, {"", false}, {"n", false}}) {
    wyq_common::config::BUILTIN_SETTINGS().set("register-device", value);
    RecordingChannel rc;
    ASSERT_TRUE(test::run(rc.io, rm::register_pk(record_of("h:1"), rc.channel)));
    auto sent = rc.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].register_pk().no_register_device, expected) << value;
  }
  wyq_common::config::BUILTIN_SETTINGS().clear();
}

TEST_F(MediatorStore, DeploymentPacesRegisterPkAcrossServers) {
  rm::DEPLOYMENT_REQUIRED() = true;
  RecordingChannel rc;
  const int64_t pause = 300;
  const auto t0 = Clock::time_point{} + 1000s;
  ASSERT_TRUE(test::run(rc.io, rm::register_pk(record_of("a:1"), rc.channel, pause, t0)));
  // Another server, same pause.
  ASSERT_TRUE(test::run(rc.io, rm::register_pk(record_of("b:1"), rc.channel, pause, t0 + 1ms)));
  EXPECT_EQ(rc.sent().size(), 1u);
  ASSERT_TRUE(test::run(rc.io, rm::register_pk(record_of("a:1"), rc.channel, pause, t0 + 299ms)));
  EXPECT_EQ(rc.sent().size(), 1u);
  ASSERT_TRUE(test::run(rc.io, rm::register_pk(record_of("a:1"), rc.channel, pause, t0 + 320ms)));
  EXPECT_EQ(rc.sent().size(), 2u);
  // Once the flag is clear every call sends and the last instant is forgotten.
  rm::DEPLOYMENT_REQUIRED() = false;
  ASSERT_TRUE(test::run(rc.io, rm::register_pk(record_of("a:1"), rc.channel, pause, t0 + 321ms)));
  EXPECT_EQ(rc.sent().size(), 3u);
  EXPECT_FALSE(rm::LAST_PK_REGISTRATION().get().has_value());
}

rendezvous::RendezvousMessage pk_answer(int32_t result, int32_t keep_alive) {
  rendezvous::RendezvousMessage m;
  m.mut_register_pk_response().result = static_cast<rendezvous::RegisterPkResponse_Result>(result);
  m.mut_register_pk_response().keep_alive = keep_alive;
  return m;
}

TEST_F(MediatorStore, AnswersToRegisterPk) {
  wyq_common::log::Capture logs;
  RecordingChannel rc;
  auto rec = record_of("rs.example:21116");
  int steps = 0;
  auto step = [&] { ++steps; };
  auto answer = [&](const rendezvous::RendezvousMessage& m) {
    return test::run(rc.io, rm::handle_server_answer(rec, m, rc.channel, nullptr, step));
  };
  const std::string warn = "Server requires deployment. Run `tarnovel --deploy --token <api_token>` on this device.";

  rm::UUID_MISMATCH_HOST().set("other:1");
  ASSERT_TRUE(answer(pk_answer(0, 30)));
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_TRUE(Config::get_host_key_confirmed("rs"));
  EXPECT_EQ(rec.keep_alive_ms, 30000);
  EXPECT_TRUE(rm::UUID_MISMATCH_HOST().get().empty());

  ASSERT_TRUE(answer(pk_answer(8, 0)));  // keep_alive 0 keeps the period
  EXPECT_EQ(rec.keep_alive_ms, 30000);
  EXPECT_TRUE(rm::DEPLOYMENT_REQUIRED());
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_FALSE(Config::get_host_key_confirmed("rs"));
  ASSERT_TRUE(answer(pk_answer(8, -3)));
  EXPECT_EQ(logs.count(warn), 1u);
  ASSERT_TRUE(answer(pk_answer(0, 0)));
  EXPECT_FALSE(rm::DEPLOYMENT_REQUIRED());
  ASSERT_TRUE(answer(pk_answer(8, 0)));
  EXPECT_EQ(logs.count(warn), 2u);

  ASSERT_TRUE(answer(pk_answer(1, 12)));  // a result without a name
  EXPECT_EQ(logs.count("unknown RegisterPkResponse"), 1u);
  EXPECT_EQ(rec.keep_alive_ms, 12000);
  EXPECT_EQ(steps, 6);
  EXPECT_TRUE(rc.sent().empty());
}

TEST_F(MediatorStore, UuidMismatchGoesToTheConflictHandlerAndItsErrorEndsTheLoop) {
  RecordingChannel rc;
  auto rec = record_of("rs.example:21116");
  int calls = 0;
  rm::RequestHandlers h;
  h.register_refused = [&](const rm::RendezvousMediator& r, rm::ServerChannel&) -> asio::awaitable<wyq_common::Result<void>> {
    ++calls;
    EXPECT_EQ(r.host, "rs.example:21116");
    if (calls == 1) co_return wyq_common::Result<void>{};
    co_return wyq_common::make_error("conflict not resolved");
  };
  rm::set_request_handlers(h);
  EXPECT_TRUE(test::run(rc.io, rm::handle_server_answer(rec, pk_answer(2, 20), rc.channel, nullptr, [] {})));
  EXPECT_EQ(rec.keep_alive_ms, 20000);
  auto r = test::run(rc.io, rm::handle_server_answer(rec, pk_answer(2, 40), rc.channel, nullptr, [] {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "conflict not resolved");
  EXPECT_EQ(rec.keep_alive_ms, 20000);  // the keep-alive step is skipped after a failed resolution
}

TEST_F(MediatorStore, PeerAnswersRequestPkConfigUpdateAndHandOff) {
  RecordingChannel rc;
  auto rec = record_of("rs.example:21116");
  int steps = 0;
  rendezvous::RendezvousMessage peer;
  peer.mut_register_peer_response().request_pk = false;
  ASSERT_TRUE(test::run(rc.io, rm::handle_server_answer(rec, peer, rc.channel, nullptr, [&] { ++steps; })));
  EXPECT_TRUE(rc.sent().empty());
  peer.mut_register_peer_response().request_pk = true;
  ASSERT_TRUE(test::run(rc.io, rm::handle_server_answer(rec, peer, rc.channel, nullptr, [&] { ++steps; })));
  ASSERT_EQ(rc.sent().size(), 1u);
  EXPECT_TRUE(rc.sent()[0].has_register_pk());
  EXPECT_EQ(steps, 2);

  rendezvous::RendezvousMessage cu;
  cu.mut_configure_update().serial = 99;
  cu.mut_configure_update().rendezvous_servers.push_back("evil.example");
  const auto servers = Config::get_rendezvous_servers();
  ASSERT_TRUE(test::run(rc.io, rm::handle_server_answer(rec, cu, rc.channel, nullptr, [&] { ++steps; })));
  EXPECT_EQ(Config::get_rendezvous_servers(), servers);
  EXPECT_EQ(Config::get_serial(), 3);
  EXPECT_EQ(steps, 2);

  // A request is handed to a task of its own, with a copy of the record.
  std::optional<std::string> relay_uuid;
  std::string relay_host;
  rm::RequestHandlers h;
  h.request_relay = [&](rm::RendezvousMediator r, incoming::ConnectionHostPtr, rendezvous::RequestRelay m)
      -> asio::awaitable<wyq_common::Result<void>> {
    relay_host = r.host;
    relay_uuid = m.uuid;
    co_return wyq_common::make_error("relay down");  // stays inside the task
  };
  rm::set_request_handlers(h);
  rendezvous::RendezvousMessage rr;
  rr.mut_request_relay().uuid = "u-1";
  ASSERT_TRUE(test::run(rc.io, rm::handle_server_answer(rec, rr, rc.channel, nullptr, [] {})));
  EXPECT_EQ(relay_uuid, "u-1");
  EXPECT_EQ(relay_host, "rs.example:21116");
  // Without a handler a request is dropped.
  rendezvous::RendezvousMessage ph;
  ph.mut_punch_hole().relay_server = "r:1";
  EXPECT_TRUE(test::run(rc.io, rm::handle_server_answer(rec, ph, rc.channel, nullptr, [] {})));
}

TEST_F(MediatorStore, OptionChangesThatRestartTheMediators) {
  struct Case {
    std::string key;
    bool restarts;
  } cases[] = {{"stop-service", true}, {"allow-websocket", true}, {"disable-udp", true},
               {"api-server", true},   {"audio-input", false},    {"voice-call-input", false},
               {"allow-insecure-tls-fallback", true}, {"custom-rendezvous-server", true}};
  int tls_cleared = 0, audio = 0;
  std::string voice;
  const rm::OptionChangeHooks hooks{[&] { ++tls_cleared; }, [&] { ++audio; }, [&](std::string v) { voice = v; }};
  for (const auto& c : cases) {
    rm::MEDIATORS_STOP() = false;
    rm::RESTART_REQUESTED() = false;
    const auto before = ipc::snapshot_network_options();
    Config::set_option(c.key, c.key == "custom-rendezvous-server" ? "10.0.0.9" : "Y");
    EXPECT_EQ(rm::apply_changed_options(before, hooks), c.restarts) << c.key;
    EXPECT_EQ(rm::MEDIATORS_STOP().load(), c.restarts) << c.key;
    EXPECT_EQ(rm::RESTART_REQUESTED().load(), c.restarts) << c.key;
    Config::set_option(c.key, "");
  }
  EXPECT_EQ(tls_cleared, 1);
  // The transport's own cache forgets its hosts on that change.
  wyq_common::tls::upsert_tls_cache("https://api.example:443", wyq_common::tls::TlsType::OpenSsl, false);
  auto before_tls = ipc::snapshot_network_options();
  Config::set_option("allow-insecure-tls-fallback", "N");
  rm::apply_changed_options(before_tls, hooks);
  EXPECT_FALSE(wyq_common::tls::get_cached_tls_type("https://api.example:443").has_value());
  Config::set_option("allow-insecure-tls-fallback", "");
  EXPECT_EQ(audio, 1);
  EXPECT_EQ(voice, "Y");
  // A server list with other entries, or the same ones in another order, counts as a change.
  wyq_common::config::FORCED_RENDEZVOUS_SERVER().set("a.example:1");
  rm::OptionsSnapshot before = ipc::snapshot_network_options();
  before.rendezvous_servers = {"b.example:1", "a.example:1"};
  EXPECT_TRUE(rm::apply_changed_options(before, hooks));
  before.rendezvous_servers = {"b.example:1"};
  EXPECT_TRUE(rm::apply_changed_options(before, hooks));
  // Nothing changed: nothing restarts.
  EXPECT_FALSE(rm::apply_changed_options(ipc::snapshot_network_options(), hooks));
}

// Requests come from a mediator on the server's loop of several threads; each runs
// in a task of its own, where a race (`a || b`) cancels the loser from the winner's
// thread. Two timers that end together make that happen often.
TEST_F(MediatorStore, RequestsOnALoopOfSeveralThreadsRaceInTurn) {
  constexpr int kRequests = 400;
  std::atomic<int> finished{0};
  rm::RequestHandlers h;
  h.fetch_local_addr = [&](rm::RendezvousMediator, incoming::ConnectionHostPtr,
                           rendezvous::FetchLocalAddr) -> asio::awaitable<wyq_common::Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 50; ++i) {
      asio::steady_timer a(ex, 20us);
      asio::steady_timer b(ex, 20us);
      co_await (a.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                b.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
    finished.fetch_add(1);
    co_return wyq_common::Result<void>{};
  };
  rm::set_request_handlers(h);
  test::ThreadedLoop loop;
  auto& io = loop.io();
  const auto rec = record_of("rs.example:21116");
  rendezvous::RendezvousMessage msg;
  msg.mut_fetch_local_addr();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRequests; ++i) co_await rm::hand_off_server_request(rec, msg, nullptr);
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (finished.load() < kRequests && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), kRequests);
  loop.drain();
}

}  // namespace
