// Probes, the search of the list, the moves and the watcher's timing on a clock the
// test moves.

#include "pellam_federazione/failover.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "temp_home.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/log.h"

namespace {

namespace pf = pellam_federazione;
using namespace std::chrono_literals;
using wyq_common::config::Config;
using wyq_common::config::FORCED_RENDEZVOUS_SERVER;

TEST(Failover, NormalizeRendezvousAddr) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"host", "host:21116"},
      {"host:9000", "host:9000"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[2001:db8::1]", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:9000", "[2001:db8::1]:9000"},
      {" host\t", "host:21116"},
      {"", ":21116"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::normalize_rendezvous_addr(c.in), c.out) << c.in;
}

// A fake monotonic clock moved by the watcher's own sleeps.
struct FakeTime {
  std::atomic<int64_t> ms{0};
  pf::Clock::time_point now() const { return pf::Clock::time_point{} + 10h + std::chrono::milliseconds(ms.load()); }
};

class FailoverTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    reset_state();
    // The options live in the process beside the files; an earlier test's stay.
    for (const char* key : {"pellam-federation", "stop-service", "custom-rendezvous-server"}) {
      ASSERT_TRUE(Config::set_option(key, ""));
    }
    hooks_ = {.restart_rendezvous = [this] { ++restarts_; },
              .configured_api_server =
                  [this] {
                    std::lock_guard lock(mu_);
                    return configured_api_;
                  }};
    pf::FailoverEnv env;
    env.now = [this] { return time_.now(); };
    env.sleep = [this](pf::Clock::duration d) {
      time_.ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // A search's losing probes run on after it returns, into the next test: each
    // test's probes go to a log of their own, closed when it ends.
    env.probe = [log = probes_](const std::string& addr) {
      std::lock_guard lock(log->mu);
      if (!log->closed) log->probed.push_back(addr);
      return !log->up.contains(addr);
    };
    pf::set_failover_env(env);
  }
  void TearDown() override {
    {
      std::lock_guard lock(probes_->mu);
      probes_->closed = true;
    }
    pf::set_failover_env({});
    reset_state();
    TempHome::TearDown();
  }
  static void reset_state() {
    pf::ACTIVE_SERVER().set(std::nullopt);
    FORCED_RENDEZVOUS_SERVER().set("");
    pf::SAVED_FORCED_RENDEZVOUS().set(std::nullopt);
    auto& st = pf::FAILOVER_STATE();
    st.current_api.reset();
    st.excluded.clear();
    st.failed_probes = st.home_successes = 0;
    pf::FEDERATION_WAKE() = false;
    pf::PENDING_PROBES() = 0;
  }
  void set_up(const std::string& addr, bool up) {
    std::lock_guard lock(probes_->mu);
    if (up) {
      probes_->up.insert(addr);
    } else {
      probes_->up.erase(addr);
    }
  }
  std::vector<std::string> probed() {
    std::lock_guard lock(probes_->mu);
    return std::exchange(probes_->probed, {});
  }
  // Home "home.example" (listed as the home entry) and servers A and B.
  static pf::Elenco federation() {
    return {"https://home.example",
            {{"casa", "https://home.example/", "home.example", "", ""},
             {"a", "https://a.example", "a.example:21116", "a.example:21117", "a-key"},
             {"b", "https://b.example", "b.example", "", ""}},
            "https://home.example"};
  }
  static void store(const pf::Elenco& list) {
    ASSERT_TRUE(Config::set_option("pellam-federation", pf::write_elenco(list)));
  }
  static std::optional<std::string> active_api() {
    auto a = pf::active_server();
    return a ? std::optional(a->api) : std::nullopt;
  }

  struct ProbeLog {
    std::mutex mu;
    std::set<std::string> up;
    std::vector<std::string> probed;
    bool closed = false;
  };
  FakeTime time_;
  std::mutex mu_;
  std::shared_ptr<ProbeLog> probes_ = std::make_shared<ProbeLog>();
  std::string configured_api_ = "https://home.example";
  std::atomic<int> restarts_{0};
  pf::Hooks hooks_;
  wyq_common::log::Capture log_;
};

TEST_F(FailoverTest, MovesAndReturnRestoreTheForcedServer) {
  FORCED_RENDEZVOUS_SERVER().set("before:1");
  auto list = federation();
  pf::switch_server(list.servers[1], hooks_);
  EXPECT_EQ(FORCED_RENDEZVOUS_SERVER().get(), "a.example:21116");
  pf::switch_server(list.servers[2], hooks_);
  EXPECT_EQ(FORCED_RENDEZVOUS_SERVER().get(), "b.example:21116");
  EXPECT_EQ(active_api(), "https://b.example");
  EXPECT_EQ(pf::home_rendezvous_server(list), "before:1") << "the saved value names home while away";
  pf::switch_server(std::nullopt, hooks_);
  EXPECT_EQ(FORCED_RENDEZVOUS_SERVER().get(), "before:1");
  EXPECT_FALSE(pf::active_server());
  EXPECT_EQ(restarts_, 3);
  EXPECT_EQ(log_.count("federazione: casa non risponde, mi registro su a.example:21116"), 1u);
  EXPECT_EQ(log_.count("federazione: casa non risponde, mi registro su b.example"), 1u);
  EXPECT_EQ(log_.count("federazione: torno al server di casa"), 1u);
}

TEST_F(FailoverTest, HomeRendezvousServerSources) {
  auto list = federation();
  EXPECT_EQ(pf::home_rendezvous_server(list), "home.example");
  ASSERT_TRUE(Config::set_option("custom-rendezvous-server", "custom:5"));
  EXPECT_EQ(pf::home_rendezvous_server(list), "custom:5");
  FORCED_RENDEZVOUS_SERVER().set(" forced ");
  EXPECT_EQ(pf::home_rendezvous_server(list), " forced ");
  pf::SAVED_FORCED_RENDEZVOUS().set("  ");
  EXPECT_EQ(pf::home_rendezvous_server(list), "custom:5") << "a blank saved value hides the forced one";
  ASSERT_TRUE(Config::set_option("custom-rendezvous-server", ""));
  list.servers[0].wyqs = " ";
  EXPECT_EQ(pf::home_rendezvous_server(list), "");
}

TEST_F(FailoverTest, SearchCandidates) {
  auto list = federation();
  struct Case {
    const char* what;
    std::vector<std::string> up;
    std::optional<std::string> current;
    std::map<std::string, std::chrono::minutes> excluded_ago;
    std::set<std::string> expect_probed;
    std::optional<std::string> expect_active;
  } cases[] = {
      {"home not probed from home", {"a.example:21116"}, {}, {}, {"a.example:21116", "b.example"}, "https://a.example"},
      {"excluded 59 min ago",
       {"a.example:21116", "b.example"},
       {},
       {{"https://a.example", 59min}},
       {"b.example"},
       "https://b.example"},
      {"excluded 60 min ago",
       {"a.example:21116"},
       {},
       {{"https://a.example", 60min}},
       {"a.example:21116", "b.example"},
       "https://a.example"},
      {"none answers", {}, {}, {}, {"a.example:21116", "b.example"}, std::nullopt},
      {"away: home answers", {"home.example"}, "https://a.example", {}, {"home.example", "b.example"}, std::nullopt},
  };
  for (const auto& c : cases) {
    reset_state();
    {
      std::lock_guard lock(probes_->mu);
      probes_->up = {c.up.begin(), c.up.end()};
    }
    auto& st = pf::FAILOVER_STATE();
    st.current_api = c.current;
    if (c.current) pf::set_active_server(list.servers[1]);
    for (const auto& [api, ago] : c.excluded_ago) st.excluded[api] = time_.now() - ago;
    pf::find_responding_server(list, hooks_);
    // The search ends at its first answer; the other probes report later.
    std::set<std::string> seen;
    test::eventually(
        [&] {
          for (auto& a : probed()) seen.insert(a);
          return seen == c.expect_probed;
        },
        2s);
    EXPECT_EQ(seen, c.expect_probed) << c.what;
    EXPECT_EQ(active_api(), c.expect_active) << c.what;
    EXPECT_EQ(st.current_api, c.expect_active) << c.what;
  }
  EXPECT_EQ(log_.count("federazione: nessun server della federazione risponde"), 1u);
  EXPECT_EQ(log_.count("federazione: torno al server di casa"), 1u);
}

TEST_F(FailoverTest, SearchLimitsAndFirstAnswerWins) {
  pf::Elenco list{"https://home.example", {{"x", "https://x", "  ", "", ""}}, ""};
  pf::find_responding_server(list, hooks_);
  EXPECT_EQ(log_.count("federazione: nessun altro server da provare"), 1u);
  EXPECT_TRUE(probed().empty());

  // Twenty answering servers: sixteen probed.
  list.servers.clear();
  for (int i = 0; i < 20; ++i) {
    const std::string n = "s" + std::to_string(i);
    list.servers.push_back({n, "https://" + n, n, "", ""});
  }
  auto env = pf::failover_env();
  auto probed_count = std::make_shared<std::atomic<int>>(0);
  env.probe = [probed_count](const std::string& addr) {
    ++*probed_count;
    // s5 answers at once, every other one late.
    if (addr != "s5") std::this_thread::sleep_for(1s);
    return false;
  };
  pf::set_failover_env(env);
  pf::find_responding_server(list, hooks_);
  EXPECT_EQ(active_api(), "https://s5");
  EXPECT_TRUE(test::eventually([&] { return probed_count->load() >= 16; }, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probed_count->load(), 16);
}

TEST_F(FailoverTest, RealProbes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_FALSE(pf::probe_server_within(open, 2s));
  EXPECT_FALSE(pf::probe_server_within(" localhost:" + std::to_string(ntohs(a.sin_port)) + " ", 2s));
  ::close(fd);
  EXPECT_TRUE(pf::probe_server_within(open, 2s));
  EXPECT_TRUE(pf::probe_server_within("name.invalid:1", 2s));
  // An address that never answers: failed once the limit has passed, not before.
  const auto start = pf::Clock::now();
  EXPECT_TRUE(pf::probe_server_within("192.0.2.1:9", 300ms));
  EXPECT_LT(pf::Clock::now() - start, 1500ms);
  EXPECT_EQ(pf::PENDING_PROBES().load(), 0u);

  // Eight probes still hanging: the ninth is skipped as failed, with one warning.
  pf::PENDING_PROBES() = 8;
  EXPECT_TRUE(pf::probe_server_within(open, 2s));
  EXPECT_TRUE(pf::probe_server_within(open, 2s));
  EXPECT_EQ(pf::PENDING_PROBES().load(), 8u);
  EXPECT_EQ(log_.count("federazione: troppe prove appese (DNS bloccato?), salto la prova di " + open), 1u);
}

// Runs whole cycles until `done` or the cycle limit; the fake time at the end.
template <typename Done>
int64_t run_until(FakeTime& time, const pf::Hooks& hooks, uint32_t& counter, Done done, int max_cycles = 40) {
  for (int i = 0; i < max_cycles && !done(); ++i) pf::run_cycle(pf::wait_for_cycle(), counter, hooks);
  return time.ms.load();
}

TEST_F(FailoverTest, WatcherLeavesAfterThreeFailedCyclesAndReturnsAfterTwoHomeAnswers) {
  store(federation());
  set_up("a.example:21116", true);
  uint32_t counter = 0;
  // Home answers: the watcher stays, probing only home.
  set_up("home.example", true);
  run_until(time_, hooks_, counter, [] { return false; }, 3);
  EXPECT_FALSE(pf::active_server());
  EXPECT_EQ(probed(), std::vector<std::string>(3, "home.example"));

  set_up("home.example", false);
  const int64_t down_at = time_.ms;
  const int64_t moved_at = run_until(time_, hooks_, counter, [] { return pf::active_server().has_value(); });
  EXPECT_EQ(moved_at - down_at, 60000) << "three cycles of 20 s";
  EXPECT_EQ(active_api(), "https://a.example");
  EXPECT_EQ(FORCED_RENDEZVOUS_SERVER().get(), "a.example:21116");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(log_.count("federazione: casa non risponde, mi registro su a.example:21116"), 1u);

  // Away: home is probed every third cycle; one failed home probe restarts the count.
  probed();
  run_until(time_, hooks_, counter, [] { return false; }, 3);
  auto p = probed();
  EXPECT_EQ(std::count(p.begin(), p.end(), "home.example"), 1);
  EXPECT_EQ(std::count(p.begin(), p.end(), "a.example:21116"), 3);
  set_up("home.example", true);
  run_until(time_, hooks_, counter, [] { return false; }, 3);  // first home success
  set_up("home.example", false);
  run_until(time_, hooks_, counter, [] { return false; }, 3);  // a failure resets it
  set_up("home.example", true);
  const int64_t back_at = time_.ms;
  const int64_t returned_at = run_until(time_, hooks_, counter, [] { return !pf::active_server(); });
  EXPECT_EQ(returned_at - back_at, 120000) << "two home probes, three cycles apart";
  EXPECT_EQ(FORCED_RENDEZVOUS_SERVER().get(), "");
  EXPECT_EQ(log_.count("federazione: torno al server di casa"), 1u);
  EXPECT_EQ(restarts_, 2);
}

TEST_F(FailoverTest, WatcherCyclesWithoutProbes) {
  uint32_t counter = 0;
  auto list = federation();
  store(list);
  // A stopped service: nothing at all.
  ASSERT_TRUE(Config::set_option("stop-service", "Y"));
  run_until(time_, hooks_, counter, [] { return false; }, 5);
  EXPECT_TRUE(probed().empty());
  ASSERT_TRUE(Config::set_option("stop-service", ""));

  // The list removed while away: home at the next cycle, exclusions kept.
  pf::set_active_server(list.servers[1]);
  pf::FAILOVER_STATE().current_api = "https://a.example";
  pf::FAILOVER_STATE().excluded["https://b.example"] = time_.now();
  ASSERT_TRUE(Config::set_option("pellam-federation", ""));
  run_until(time_, hooks_, counter, [] { return false; }, 1);
  EXPECT_FALSE(pf::active_server());
  EXPECT_FALSE(pf::FAILOVER_STATE().current_api);
  EXPECT_EQ(pf::FAILOVER_STATE().excluded.size(), 1u);
  EXPECT_EQ(log_.count("federazione: torno al server di casa"), 1u);

  // The user moved the device to another home server: the list goes.
  store(list);
  {
    std::lock_guard lock(mu_);
    configured_api_ = "HTTPS://other.example/";
  }
  run_until(time_, hooks_, counter, [] { return false; }, 1);
  EXPECT_EQ(Config::get_option("pellam-federation"), "");
  EXPECT_EQ(log_.count("federazione: il server di casa è cambiato, elenco della federazione cancellato"), 1u);
  EXPECT_TRUE(probed().empty());

  // A wake ends the wait after its one-second step and searches at once.
  {
    std::lock_guard lock(mu_);
    configured_api_ = "https://home.example";
  }
  store(list);
  set_up("a.example:21116", true);
  pf::FEDERATION_WAKE() = true;
  const int64_t before = time_.ms;
  EXPECT_TRUE(pf::wait_for_cycle());
  EXPECT_EQ(time_.ms - before, 1000);
  pf::run_cycle(true, counter, hooks_);
  EXPECT_EQ(active_api(), "https://a.example") << "b is still excluded";
  EXPECT_EQ(counter, 0u);
}

TEST_F(FailoverTest, RefusedIdentity) {
  auto list = federation();
  Config::set_id("123456789");
  // Outside a federation: a new ten-digit identity to register.
  EXPECT_EQ(pf::on_register_refused("rs.example"), pf::RefusalOutcome::RegisterAgain);
  const std::string id = Config::get_id();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_GE(id, "1000000000");
  EXPECT_LE(id, "1999999999");
  EXPECT_EQ(log_.count("id updated from 123456789 to " + id), 1u);

  // At home inside a federation: only logged.
  store(list);
  EXPECT_EQ(pf::on_register_refused("home.example"), pf::RefusalOutcome::Done);
  EXPECT_EQ(Config::get_id(), id);
  EXPECT_EQ(log_.count_containing("nella federazione l'ID non si cambia da solo"), 1u);

  // On a federation server: excluded for an hour and the watcher wakes.
  pf::set_active_server(list.servers[1]);
  pf::FAILOVER_STATE().current_api = "https://a.example";
  EXPECT_EQ(pf::on_register_refused("a.example"), pf::RefusalOutcome::Done);
  EXPECT_EQ(pf::on_register_refused("a.example"), pf::RefusalOutcome::Done);
  EXPECT_EQ(log_.count("federazione: a.example rifiuta l'ID, lo escludo per un'ora"), 1u);
  EXPECT_TRUE(pf::FEDERATION_WAKE().load());
  EXPECT_EQ(pf::FAILOVER_STATE().excluded.count("https://a.example"), 1u);
  EXPECT_EQ(Config::get_id(), id);
}

}  // namespace
