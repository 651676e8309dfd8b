// The synchronisation against the API test server: over https with a test CA
// the console's orders land; the same answers over plain http change no option.

#include "server/core/web_console_sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "pellam_federazione/pellam_federazione.h"
#include "server_box.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"

namespace {

namespace sync = wyqs_http::sync;
using namespace std::chrono_literals;
using wyq_common::config::Config;
using wyq_common::config::LocalConfig;

constexpr const char* kOrders =
    R"({"modified_at":41,"strategy":{"config_options":{"enable-file-transfer":"N","relay-server":"203.0.113.9"}},)"
    R"("pellam":{"federation":{"home":"https://home.example","servers":[{"name":"b","api":"https://b.example",)"
    R"("wyqs":"b.example","relay":"b.example:21117","key":"AAAA"}]}}})";

class WebConsoleSync : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::unsetenv("http_proxy");
    ca_ = std::make_unique<test::TestCa>(home());
    ASSERT_TRUE(ca_->ok) << "openssl could not make the test CA";
    ::setenv("SSL_CERT_FILE", ca_->ca_crt.c_str(), 1);
    Config::set_id("123456789");
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    for (const char* k : {"api-server", "enable-file-transfer", "relay-server", "pellam-federation"}) {
      Config::set_option(k, "");
    }
    LocalConfig::set_option("strategy_timestamp", "");
    TempHome::TearDown();
  }
  std::unique_ptr<test::TestCa> ca_;
};

TEST_F(WebConsoleSync, OrdersLandOnlyFromVerifiedHttps) {
  for (const char* d : {"plain", "secure"}) std::filesystem::create_directories(home() / d);
  test::ApiServer plain(home() / "plain");
  plain.answer("/api/sysinfo", 200, "SYSINFO_UPDATED");
  plain.answer("/api/heartbeat", 200, kOrders);
  const auto hooks = server::web_console_sync_hooks(pellam_federazione::Hooks{});
  sync::LoopState st;
  Config::set_option("api-server", plain.base());
  sync::tick(st, hooks, {}, sync::Clock::time_point(3s));
  auto seen = plain.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/sysinfo");
  EXPECT_EQ(seen[1].path, "/api/heartbeat");
  EXPECT_TRUE(sync::server_accepted_sysinfo());
  EXPECT_EQ(Config::get_option("enable-file-transfer"), "") << "a strategy over plain http";
  EXPECT_EQ(LocalConfig::get_option("strategy_timestamp"), "");
  EXPECT_EQ(Config::get_option("pellam-federation"), "") << "a list over plain http";

  test::ApiServer secure(home() / "secure", ca_.get());
  secure.answer("/api/sysinfo", 200, "SYSINFO_UPDATED");
  secure.answer("/api/heartbeat", 200, kOrders);
  Config::set_option("api-server", secure.base("https"));
  sync::tick(st, hooks, {}, sync::Clock::time_point(30s));
  seen = secure.requests();
  ASSERT_EQ(seen.size(), 2u) << "another console: a new upload, then the heartbeat";
  auto hb = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(hb["id"], "123456789");
  EXPECT_EQ(hb["modified_at"], 0);
  EXPECT_EQ(Config::get_option("enable-file-transfer"), "N");
  EXPECT_EQ(Config::get_option("relay-server"), "") << "a strategy never moves the relay";
  EXPECT_EQ(LocalConfig::get_option("strategy_timestamp"), "41");
  EXPECT_NE(Config::get_option("pellam-federation").find("https://b.example"), std::string::npos);
}

// A real session server: its first upload and heartbeat come about 3 s after the start.
TEST(WebConsoleSyncProcess, FirstUploadAndHeartbeatAfterStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the server's private /tmp";
  test::ServerBox box;
  const auto dir = box.priv() / "home/api";
  std::filesystem::create_directories(dir);
  test::TestCa ca(dir);
  ASSERT_TRUE(ca.ok);
  test::ApiServer api(dir, &ca);
  api.answer("/api/sysinfo", 200, "SYSINFO_UPDATED");
  api.answer("/api/heartbeat", 200, R"({"modified_at":5,"strategy":{"config_options":{"enable-file-transfer":"N"}}})");
  box.set_options({{"api-server", api.base("https")}, {"custom-rendezvous-server", "127.0.0.1:9"}});
  box.set_env({"SSL_CERT_FILE=/tmp/home/api/ca.crt"});  // the box's HOME is its /tmp/home
  const auto started = std::chrono::steady_clock::now();
  box.start();
  std::vector<test::Seen> seen;
  while (seen.size() < 2 && std::chrono::steady_clock::now() - started < 15s) {
    std::this_thread::sleep_for(100ms);
    seen = api.requests();
  }
  const auto after = std::chrono::steady_clock::now() - started;
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/sysinfo");
  EXPECT_EQ(seen[1].path, "/api/heartbeat");
  EXPECT_GE(after, 2500ms);
  EXPECT_TRUE(nlohmann::json::parse(seen[1].body).contains("pellam")) << "the heartbeat is signed";
  const auto options = box.priv() / "home/.config/pellamtarnovel/PellamTarnovel2.toml";
  bool landed = false;
  for (int i = 0; i < 50 && !landed; ++i) {
    landed = test::slurp(options).find("enable-file-transfer") != std::string::npos;
    if (!landed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(landed) << test::slurp(options);
}

}  // namespace
