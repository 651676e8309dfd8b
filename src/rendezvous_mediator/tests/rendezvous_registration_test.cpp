// Registration loops, key exchange and cycles against the rendezvous test server.

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "common/rendezvous/secure_tcp.h"
#include "eventually.h"
#include "rendezvous_mediator/mediator.h"
#include "rendezvous_mediator/requests.h"
#include "rendezvous_test_server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_client/socket_client.h"

namespace {

using namespace std::chrono_literals;
namespace rm = rendezvous_mediator;
using test::RendezvousTestServer;
using wyq_common::config::Config;
using Json = nlohmann::json;

// Runs one coroutine on a loop thread of its own.
template <typename T>
class Background {
 public:
  explicit Background(asio::awaitable<T> op) {
    asio::co_spawn(io_, std::move(op), [this](std::exception_ptr e, T value) {
      if (e) {
        promise_.set_exception(e);
      } else {
        promise_.set_value(std::move(value));
      }
    });
    thread_ = std::thread([this] { io_.run(); });
    future_ = promise_.get_future();
  }
  ~Background() {
    rm::MEDIATORS_STOP() = true;
    if (future_.valid()) future_.wait_for(5s);
    io_.stop();
    thread_.join();
  }
  // The result, when it came within the limit.
  std::optional<T> wait(std::chrono::milliseconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  asio::io_context io_;
  std::promise<T> promise_;
  std::future<T> future_;
  std::thread thread_;
};

using LoopResult = wyq_common::Result<void>;

rm::LoopSettings fast() {
  rm::LoopSettings s;
  s.tick_ms = 20;
  s.register_timeout_ms = 60;
  s.register_timeout_limit_ms = 300;
  s.register_interval_ms = 300;
  s.deployment_pause_ms = 1000;
  s.key_exchange_timeout_ms = 2000;
  s.connect_timeout_ms = 2000;
  s.retry_wait_ms = 600;
  s.quick_retry_wait_ms = 200;
  s.pause_granularity_ms = 1;
  return s;
}

class Registration : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    rm::MEDIATORS_STOP() = false;
    rm::RESTART_REQUESTED() = false;
    rm::DEPLOYMENT_REQUIRED() = false;
    rm::LAST_PK_REGISTRATION().set(std::nullopt);
    rm::UUID_MISMATCH_HOST().set({});
    // Options live in the process; a test that shares one with others starts clean.
    Config::set_options({});
    wyq_common::config::FORCED_RENDEZVOUS_SERVER().set("");
    wyq_common::config::FALLBACK_RENDEZVOUS_SERVER().set("");  // a cached server counts as a custom one
    Config::set_key_confirmed(false);
  }
  static std::string hex(const std::vector<uint8_t>& b) {
    std::string out;
    for (uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
  }
};

TEST_F(Registration, UdpFirstRegisterPkWithinOneSecondThenRegisterPeerWithSerial) {
  RendezvousTestServer server({"--pk-results", "ok"});
  const auto started = std::chrono::steady_clock::now();
  rm::LoopSettings s;  // the protocol's own intervals: the first tick comes at once
  s.register_interval_ms = 400;  // so that RegisterPeer follows soon after the OK
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), s));
  auto pk = server.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 1000ms);
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(pk[0]["id"], Config::get_id());
  EXPECT_EQ(pk[0]["uuid"], hex(wyq_common::get_uuid()));
  EXPECT_EQ(pk[0]["pk"], hex(Config::get_key_pair().public_key));
  EXPECT_EQ(pk[0]["pk"].get<std::string>().size(), 64u);
  EXPECT_EQ(pk[0]["old_id"], "");

  auto peer = server.wait_for(RendezvousTestServer::is("udp", "register_peer"), 1, 3000ms);
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0]["serial"], 3);
  EXPECT_EQ(peer[0]["id"], Config::get_id());
  EXPECT_TRUE(Config::get_host_key_confirmed("127.0.0.1:" + std::to_string(server.port())));
  rm::MEDIATORS_STOP() = true;
  auto r = loop.wait(3s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(Registration, UdpSilentServerGapsGrowThenLatencyMarkers) {
  RendezvousTestServer server({"--silent"});
  auto s = fast();
  s.tick_ms = 10;
  s.register_timeout_ms = 80;
  s.register_timeout_limit_ms = 400;
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), s));
  auto sent = server.wait_for(RendezvousTestServer::is("udp"), 8, 8s);
  ASSERT_EQ(sent.size(), 8u);
  std::vector<double> gaps_ms;
  for (size_t i = 1; i < sent.size(); ++i) {
    gaps_ms.push_back((sent[i]["rx"].get<double>() - sent[i - 1]["rx"].get<double>()) * 1000.0);
  }
  // 80, 160, ... 400, then 400. These are the kernel's arrival times (the
  // fixture's own thread may run late): a late send lengthens one gap and
  // shortens the next, so the bounds leave room for it while still telling one
  // step from the next.
  const double expected[] = {80, 160, 240, 320, 400, 400, 400};
  for (size_t i = 0; i < gaps_ms.size(); ++i) {
    EXPECT_GE(gaps_ms[i], expected[i] - 30) << i;
    EXPECT_LE(gaps_ms[i], expected[i] + 70) << i;
  }
  // From the fourth miss on the store holds the latency -1 for this server.
  const auto table = wyq_common::config::SERVER_LATENCIES().get();
  ASSERT_TRUE(table.contains(server.host()));
  EXPECT_EQ(table.at(server.host()), -1);
}

TEST_F(Registration, UdpCustomServerKeepsTheFirstWait) {
  RendezvousTestServer server({"--silent"});
  Config::set_option("custom-rendezvous-server", server.host());
  auto s = fast();
  s.tick_ms = 10;
  s.register_timeout_ms = 80;
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), s));
  auto sent = server.wait_for(RendezvousTestServer::is("udp"), 6, 5s);
  ASSERT_EQ(sent.size(), 6u);
  std::vector<double> gaps;
  for (size_t i = 1; i < sent.size(); ++i) {
    gaps.push_back((sent[i]["rx"].get<double>() - sent[i - 1]["rx"].get<double>()) * 1000.0);
    EXPECT_GE(gaps.back(), 40);
  }
  // Never the grown 160, 240, 320 ms: receive jitter, and one gap a busy machine
  // held up, allowed for.
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LE(gaps[gaps.size() - 2], 140) << ::testing::PrintToString(gaps);
}

// A busy machine can hold a registration up between its tick and its send; the
// wait for its answer still runs from when it left.
TEST_F(Registration, UdpRegistrationHeldUpBeforeItLeavesWaitsTheWholeTimeOut) {
  RendezvousTestServer server({"--silent"});
  Config::set_option("custom-rendezvous-server", server.host());
  std::atomic<int> held{0};
  wyq_common::log::install_sink(
      [&](const wyq_common::log::Record& r) {
        // Every other registration is held up past the time-out.
        if (r.message.starts_with("register_pk of ") && held.fetch_add(1) % 2 == 0) {
          std::this_thread::sleep_for(150ms);
        }
      },
      [](wyq_common::log::Level level, std::string_view) { return level <= wyq_common::log::Level::Info; });
  auto s = fast();
  s.tick_ms = 10;
  s.register_timeout_ms = 80;
  std::vector<Json> sent;
  {
    Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), s));
    sent = server.wait_for(RendezvousTestServer::is("udp"), 5, 5s);
    rm::MEDIATORS_STOP() = true;
    (void)loop.wait(3s);
  }
  wyq_common::log::install_sink([](const wyq_common::log::Record&) {},
                                [](wyq_common::log::Level, std::string_view) { return false; });
  ASSERT_GE(sent.size(), 5u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE((sent[i]["rx"].get<double>() - sent[i - 1]["rx"].get<double>()) * 1000.0, 75) << i;
  }
}

TEST_F(Registration, UdpRequestPkAnswerSendsRegisterPk) {
  RendezvousTestServer server({"--request-pk", "--pk-results", "ok"});
  Config::set_key_confirmed(true);
  Config::set_host_key_confirmed(rm::host_label_of(server.host()), true);
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), fast()));
  auto events = server.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 3s);
  ASSERT_EQ(events.size(), 1u);
  auto udp = server.wait_for(RendezvousTestServer::is("udp"), 2, 1s);
  ASSERT_GE(udp.size(), 2u);
  EXPECT_EQ(udp[0]["msg"], "register_peer");
  EXPECT_EQ(udp[1]["msg"], "register_pk");
}

asio::awaitable<wyq_common::Result<wyq_common::Stream>> plain_connect(std::string host) {
  auto framed = co_await wyq_common::tcp::FramedStream::connect(host, std::nullopt, 2000);
  if (!framed) co_return std::unexpected(framed.error());
  co_return wyq_common::Stream(std::move(*framed));
}

TEST_F(Registration, UdpAnswerFromAnotherSenderIsIgnored) {
  RendezvousTestServer server({"--silent"});
  auto s = fast();
  s.register_timeout_ms = 150;
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), s));
  auto first = server.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 3s);
  ASSERT_EQ(first.size(), 1u);
  // A valid OK, but from a socket that is not the server.
  asio::io_context io;
  asio::ip::udp::socket other(io, {asio::ip::make_address("127.0.0.1"), 0});
  rendezvous::RendezvousMessage ok;
  ok.mut_register_pk_response().keep_alive = 30;
  const auto bytes = ok.write_to_bytes();
  other.send_to(asio::buffer(bytes), {asio::ip::make_address("127.0.0.1"), first[0]["port"].get<uint16_t>()});
  auto later = server.wait_for(RendezvousTestServer::is("udp"), 3, 3s);
  ASSERT_EQ(later.size(), 3u);
  for (const auto& e : later) EXPECT_EQ(e["msg"], "register_pk");
  EXPECT_FALSE(Config::get_host_key_confirmed(rm::host_label_of(server.host())));
}

// A SOCKS5 server of Debian's for the UDP association; skipped when it is not installed.
class Socks5Relay {
 public:
  Socks5Relay() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pt-dante-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = a.local_endpoint().port();
    a.close();
    const auto conf = dir_ / "danted.conf";
    std::ofstream(conf) << "logoutput: " << (dir_ / "danted.log").string() << "\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                        << (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "")
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate udpreply }\n";
    std::vector<std::string> args = {kDanted, "-f", conf.string(), "-p", (dir_ / "danted.pid").string(), "-N", "1"};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kDanted, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) {
        up_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Socks5Relay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  static bool installed() { return ::access(kDanted, X_OK) == 0; }
  bool up() const { return up_; }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static constexpr const char* kDanted = "/usr/sbin/danted";
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

TEST_F(Registration, UdpRegistrationThroughASocks5Association) {
  if (!Socks5Relay::installed()) GTEST_SKIP() << "/usr/sbin/danted not installed (Debian package dante-server)";
  Socks5Relay relay;
  ASSERT_TRUE(relay.up());
  RendezvousTestServer server({"--pk-results", "ok"});
  Config::set_socks(wyq_common::config::Socks5Server{relay.proxy(), "", ""});
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), fast()));
  ASSERT_EQ(server.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 5s).size(), 1u);
  // The OK came back through the relay and counted as the server's.
  const std::string label = rm::host_label_of(server.host());
  for (int i = 0; i < 200 && !Config::get_host_key_confirmed(label); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Config::get_host_key_confirmed(label));
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("udp", "register_peer"), 1, 3s).size(), 1u);
  rm::MEDIATORS_STOP() = true;
  auto r = loop.wait(3s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  Config::set_socks(std::nullopt);
}

// A key-exchange offer of each kind: what the TCP loop makes of it.
TEST_F(Registration, TcpKeyExchangeOffers) {
  struct Case {
    std::string kx;
    std::string error;  // empty: secured and registered
    int chosen = 0;
  } cases[] = {
      {"v0", "", 0},
      {"v1", "", 1},
      {"v7", "", 1},
      {"v1-noparams", "", 1},
      {"wrong-key", "Signature mismatch in key exchange"},
      {"marker-noparams", "Missing or invalid signed key exchange parameters"},
      {"params-other-key", "Missing or invalid signed key exchange parameters"},
      {"plain-first", "Rendezvous connection is not secured"},
  };
  Config::set_option("disable-udp", "Y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kx);
    rm::MEDIATORS_STOP() = false;
    RendezvousTestServer server({"--kx", c.kx, "--pk-results", "ok", "--keep-alive", "30"});
    Config::set_option("key", server.key());
    auto settings = fast();
    auto skipped = std::make_shared<std::atomic<int>>(0);
    settings.on_confirmed_registration_skipped = [skipped] { ++*skipped; };
    Background<LoopResult> loop(rm::RendezvousMediator::start_tcp(nullptr, server.host(), settings));
    if (!c.error.empty()) {
      auto r = loop.wait(5s);
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message, c.error);
      EXPECT_TRUE(server.wait_for(RendezvousTestServer::is("tcp"), 1, 200ms).empty());
      continue;
    }
    auto kx = server.wait_for(RendezvousTestServer::is("kx"), 1, 3s);
    ASSERT_EQ(kx.size(), 1u);
    EXPECT_EQ(kx[0]["chosen"], c.chosen);
    EXPECT_EQ(kx[0]["key_sizes"], Json::array({32, 48}));
    EXPECT_EQ(kx[0]["signed_params"], 0);
    auto pk = server.wait_for(RendezvousTestServer::is("tcp", "register_pk"), 1, 3s);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_TRUE(pk[0]["encrypted"].get<bool>());
    // The encrypted OK confirms this server's key; no further RegisterPk on this connection.
    const std::string label = rm::host_label_of(server.host());
    for (int i = 0; i < 100 && !Config::get_host_key_confirmed(label); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Config::get_host_key_confirmed(label));
    // A re-registration fell due and was left out for the confirmed key.
    EXPECT_TRUE(test::eventually([&] { return skipped->load() > 0; }, 3s));
    EXPECT_EQ(server.wait_for(RendezvousTestServer::is("tcp", "register_pk"), 2, 1ms).size(), 1u);
    rm::MEDIATORS_STOP() = true;
    auto r = loop.wait(3s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

TEST_F(Registration, TcpUnconfirmedKeyIsRegisteredAgainAfterTheInterval) {
  RendezvousTestServer server({"--kx", "v1", "--pk-results", "too_frequent"});
  Config::set_option("key", server.key());
  auto s = fast();
  s.register_interval_ms = 250;
  Background<LoopResult> loop(rm::RendezvousMediator::start_tcp(nullptr, server.host(), s));
  auto pk = server.wait_for(RendezvousTestServer::is("tcp", "register_pk"), 3, 3s);
  ASSERT_EQ(pk.size(), 3u);
  for (size_t i = 1; i < pk.size(); ++i) {
    const double gap = (pk[i]["t"].get<double>() - pk[i - 1]["t"].get<double>()) * 1000.0;
    EXPECT_GE(gap, 220);  // receive times: room for a late earlier receive
    EXPECT_LE(gap, 360);
  }
}

TEST_F(Registration, TcpHeartbeatsAreEchoedAndKeepTheConnection) {
  // keep_alive 1 s: the connection dies after 1.5 s of silence, but heartbeats every 300 ms keep it.
  RendezvousTestServer server({"--kx", "v1", "--keep-alive", "1", "--heartbeat-ms", "300"});
  Config::set_option("key", server.key());
  Background<LoopResult> loop(rm::RendezvousMediator::start_tcp(nullptr, server.host(), fast()));
  auto echoes = server.wait_for(RendezvousTestServer::is("tcp_empty"), 8, 5s);
  EXPECT_EQ(echoes.size(), 8u);
  EXPECT_FALSE(loop.wait(1ms).has_value());
}

TEST_F(Registration, TcpSilenceBeyondOneAndAHalfKeepAliveEndsTheLoop) {
  RendezvousTestServer server({"--kx", "v0", "--keep-alive", "1"});
  Config::set_option("key", server.key());
  const auto started = std::chrono::steady_clock::now();
  Background<LoopResult> loop(rm::RendezvousMediator::start_tcp(nullptr, server.host(), fast()));
  auto r = loop.wait(5s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "Rendezvous connection is timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("tcp_closed"), 1, 2s).size(), 1u);
}

TEST_F(Registration, TcpNotDeployedAndUuidMismatchAnswers) {
  RendezvousTestServer server({"--kx", "v1", "--pk-results", "not_deployed,uuid_mismatch"});
  Config::set_option("key", server.key());
  Config::set_key_confirmed(true);
  int refused = 0;
  rm::RequestHandlers h;
  h.register_refused = [&](const rm::RendezvousMediator&, rm::ServerChannel&) -> asio::awaitable<LoopResult> {
    ++refused;
    co_return wyq_common::make_error("identity conflict");
  };
  rm::set_request_handlers(h);
  auto s = fast();
  s.register_interval_ms = 100;
  s.deployment_pause_ms = 100;
  Background<LoopResult> loop(rm::RendezvousMediator::start_tcp(nullptr, server.host(), s));
  auto r = loop.wait(5s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "identity conflict");
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(rm::DEPLOYMENT_REQUIRED());
  EXPECT_FALSE(Config::get_key_confirmed());
  rm::set_request_handlers({});
}

TEST_F(Registration, UuidMismatchOutsideAFederationRegistersAgainUnderANewId) {
  RendezvousTestServer server({"--pk-results", "uuid_mismatch,ok"});
  Config::set_id("123456789");
  rm::RequestHandlers h;
  h.register_refused = rm::handle_register_refused;
  rm::set_request_handlers(h);
  auto s = fast();
  Background<LoopResult> loop(rm::RendezvousMediator::start_udp(nullptr, server.host(), s));
  auto pk = server.wait_for(RendezvousTestServer::is("udp", "register_pk"), 2, 5s);
  ASSERT_GE(pk.size(), 2u);
  EXPECT_EQ(pk[0]["id"], "123456789");
  const std::string id = pk[1]["id"];
  EXPECT_EQ(id, Config::get_id());
  ASSERT_EQ(id.size(), 10u);
  EXPECT_TRUE(id >= "1000000000" && id <= "1999999999") << id;
  // The OK that follows ends the mismatch.
  EXPECT_TRUE(test::eventually([] { return rm::UUID_MISMATCH_HOST().get().empty(); }));
  rm::MEDIATORS_STOP() = true;
  (void)loop.wait(5s);
  rm::set_request_handlers({});
}

TEST_F(Registration, KeyTextChecksComeBeforeAnyRead) {
  asio::io_context io;
  RendezvousTestServer server({"--kx", "v1"});
  // The last character before "=" carries two unused bits; setting one is not canonical.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string stray = server.key();
  stray[42] = kAlphabet[kAlphabet.find(stray[42]) | 1];
  for (std::string key : {server.key().substr(0, 43), stray, std::string("")}) {
    auto stream = test::run(io, plain_connect(server.host()));
    ASSERT_TRUE(stream);
    auto r = test::run(io, common::secure_tcp_key_exchange(*stream, key, false, 500));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, "Handshake failed: invalid public key from rendezvous server");
  }
  // allow-websocket "Y": secure_tcp leaves the stream alone.
  Config::set_option("allow-websocket", "Y");
  auto stream = test::run(io, plain_connect(server.host()));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(test::run(io, common::secure_tcp(*stream, "not even base64")));
  EXPECT_FALSE(stream->is_secured());
}

TEST_F(Registration, SilentServerMakesTheExchangeTimeOut) {
  RendezvousTestServer server({"--kx", "none"});
  asio::io_context io;
  auto stream = test::run(io, plain_connect(server.host()));
  ASSERT_TRUE(stream);
  auto r = test::run(io, common::secure_tcp_key_exchange(*stream, server.key(), false, 200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, wyq_common::kDeadlineElapsed);
}

TEST_F(Registration, RelayPairsTwoConnectionsByUuid) {
  RendezvousTestServer server;
  asio::io_context io;
  const std::string relay = "127.0.0.1:" + std::to_string(server.port() + 1);
  auto a = test::run(io, plain_connect(relay));
  auto b = test::run(io, plain_connect(relay));
  ASSERT_TRUE(a && b);
  rendezvous::RendezvousMessage req;
  req.mut_request_relay().uuid = "pair-1";
  req.mut_request_relay().licence_key = "lk";
  ASSERT_TRUE(test::run(io, a->send(req)));
  ASSERT_TRUE(test::run(io, b->send(req)));
  ASSERT_EQ(server.wait_for(RendezvousTestServer::is("relay_paired"), 1, 3s).size(), 1u);
  ASSERT_TRUE(test::run(io, a->send_bytes({1, 2, 3})));
  auto got = test::run(io, b->next_timeout(2000));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Registration, CyclesRestartOnOptionChangesAndStopService) {
  RendezvousTestServer server({"--kx", "v1", "--pk-results", "ok"});
  Config::set_option("key", server.key());
  wyq_common::config::FORCED_RENDEZVOUS_SERVER().set(server.host());
  auto s = fast();
  s.retry_wait_ms = 100000;  // only restarts may start a new cycle within this test
  Background<int> cycles([](rm::LoopSettings s) -> asio::awaitable<int> {
    co_await rm::run_registration_cycles(nullptr, s, 4);
    co_return 0;
  }(s));
  // Cycle 1 registers over UDP.
  ASSERT_EQ(server.wait_for(RendezvousTestServer::is("udp"), 1, 3s).size(), 1u);
  // "disable-udp" moves the next cycle to TCP, 33 ms after the loop ended.
  auto before = ipc::snapshot_network_options();
  Config::set_option("disable-udp", "Y");
  EXPECT_TRUE(rm::apply_changed_options(before));
  ASSERT_EQ(server.wait_for(RendezvousTestServer::is("tcp", "register_pk"), 1, 3s).size(), 1u);
  // A changed server list: the TCP connection ends and a new one is opened.
  before = ipc::snapshot_network_options();
  before.rendezvous_servers = {"old.example:21116"};
  EXPECT_TRUE(rm::apply_changed_options(before));
  // (The UDP loop's address probe opened a TCP connection too; only registrations exchange keys.)
  ASSERT_EQ(server.wait_for(RendezvousTestServer::is("kx"), 2, 3s).size(), 2u);
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("tcp_closed"), 1, 3s).size(), 1u);
  // "stop-service": the next cycle registers nothing and the connection is closed.
  before = ipc::snapshot_network_options();
  Config::set_option("stop-service", "Y");
  EXPECT_TRUE(rm::apply_changed_options(before));
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("tcp_closed"), 2, 3s).size(), 2u);
  // The fourth and last cycle runs with the service stopped: once it is over, nothing more can register.
  ASSERT_TRUE(cycles.wait(5s));
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("kx"), 3, 1ms).size(), 2u);
  wyq_common::config::FORCED_RENDEZVOUS_SERVER().set("");
}

TEST_F(Registration, FailedCycleWaitsTheRetryTimeFromItsStart) {
  // A refused port: the mediator fails at once; the next cycle starts retry_wait_ms after the first began.
  asio::io_context probe;
  asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  wyq_common::config::FORCED_RENDEZVOUS_SERVER().set("127.0.0.1:" + std::to_string(port));
  Config::set_option("disable-udp", "Y");
  auto s = fast();
  s.retry_wait_ms = 700;
  const auto started = std::chrono::steady_clock::now();
  Background<int> cycles([](rm::LoopSettings s) -> asio::awaitable<int> {
    co_await rm::run_registration_cycles(nullptr, s, 2);
    co_return 0;
  }(s));
  ASSERT_TRUE(cycles.wait(5s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1500ms);
  wyq_common::config::FORCED_RENDEZVOUS_SERVER().set("");
}

}  // namespace
