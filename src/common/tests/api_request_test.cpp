#include "common/api/api_request.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>

#include "api_fixture.h"
#include "asio_test_support.h"
#include "pellam_client/pellam_client.h"
#include "temp_home.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyqs_http/http_client.h"
#include "wyqs_http/tls_memory.h"

namespace {

namespace cfg = wyq_common::config;
namespace http = wyqs_http::http_client;
using cfg::Config;
using common::HttpAnswer;
using wyq_common::tls::TlsType;
using Level = wyq_common::log::Level;

using test::run;

size_t warns_containing(const wyq_common::log::Capture& cap, std::string_view text) {
  size_t n = 0;
  for (const auto& r : cap.records()) n += r.level == Level::Warn && r.message.find(text) != std::string::npos;
  return n;
}

class ApiRequest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
  }
  // The settings are the process's, loaded once: what a test set goes with it.
  void TearDown() override {
    Config::set_socks(std::nullopt);
    for (const char* key : {"api-server", "allow-websocket", "allow-insecure-tls-fallback"}) Config::set_option(key, "");
    cfg::BUILTIN_SETTINGS().clear();
    common::HTTP_CLIENT_CACHE_ENABLED() = false;
    TempHome::TearDown();
  }
};

TEST(UrlForLog, Table) {
  EXPECT_EQ(common::url_for_log("https://u:p@Api.Example:8443/api/heartbeat?token=s#f"),
            "https://api.example:8443/api/heartbeat");
  EXPECT_EQ(common::url_for_log("https://api.example:443/x"), "https://api.example/x");
  EXPECT_EQ(common::url_for_log("http://[::1]:21114/api"), "http://[::1]:21114/api");
  EXPECT_EQ(common::url_for_log("not a url"), "<invalid-url>");
}

TEST(PublicApiHost, Table) {
  EXPECT_TRUE(common::is_public_api_host("https://pellamtarnovel.net"));
  EXPECT_TRUE(common::is_public_api_host("https://admin.pellamtarnovel.net./"));
  EXPECT_TRUE(common::is_public_api_host("admin.pellamtarnovel.net"));  // no scheme: "http://" put in front
  EXPECT_FALSE(common::is_public_api_host("https://notpellamtarnovel.net"));
  EXPECT_FALSE(common::is_public_api_host("https://api.example"));
}

TEST_F(ApiRequest, ApiServerUrlComparesHostsOnly) {
  Config::set_option("api-server", "https://api.example");
  EXPECT_TRUE(common::is_api_server_url("http://API.EXAMPLE:8443/api/heartbeat"));
  EXPECT_FALSE(common::is_api_server_url("https://api.telegram.example/bot"));
  Config::set_option("api-server", "https://admin.pellamtarnovel.net");
  EXPECT_FALSE(common::is_api_server_url("https://admin.pellamtarnovel.net/api/x"));
}

TEST(TlsKeyUrl, HttpsProxyTakesThePlainUrlsKey) {
  cfg::Socks5Server https_proxy{"https://proxy.example:3129", "", ""};
  cfg::Socks5Server socks{"socks5://127.0.0.1:1080", "", ""};
  EXPECT_EQ(common::tls_key_url("http://api.example/x", https_proxy), "https://proxy.example:3129");
  EXPECT_EQ(common::tls_key_url("ws://api.example/x", https_proxy), "https://proxy.example:3129");
  EXPECT_EQ(common::tls_key_url("https://api.example/x", https_proxy), "https://api.example/x");
  EXPECT_EQ(common::tls_key_url("http://api.example/x", socks), "http://api.example/x");
  EXPECT_EQ(common::tls_key_url("http://api.example/x", std::nullopt), "http://api.example/x");
}

TEST(ProxySetup, Table) {
  struct Case {
    cfg::Socks5Server in;
    std::string url;  // empty: refused
    bool auth;
  } cases[] = {
      {{"127.0.0.1:1080", "", ""}, "socks5://127.0.0.1:1080", false},
      {{"[::1]", "", ""}, "socks5://[::1]:1080", false},
      {{"socks5://h.example", "u", ""}, "socks5://h.example:1080", false},  // empty password: no authentication
      {{"http://Proxy.Example:3128/path", "u", "p"}, "http://proxy.example:3128", true},
      {{"https://a:b@proxy.example", "", ""}, "https://proxy.example:443", true},
      {{"proxy.example:3128", "", ""}, "", false},  // reads as a scheme without a host
      {{"ftp://proxy.example", "", ""}, "", false},
      {{"http://:3128", "", ""}, "", false},
      {{"http://h:99999", "", ""}, "", false},
  };
  for (const auto& c : cases) {
    auto r = http::proxy_setup_of(c.in);
    if (c.url.empty()) {
      EXPECT_FALSE(r) << c.in.proxy;
      continue;
    }
    ASSERT_TRUE(r) << c.in.proxy << ": " << r.error().message;
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->auth.has_value(), c.auth) << c.in.proxy;
  }
  auto named = http::proxy_setup_of({"http://a:b@p.example", "user", "secret"});
  ASSERT_TRUE(named);
  EXPECT_EQ(*named->auth, (std::pair<std::string, std::string>{"user", "secret"}));  // the settings win
}

TEST(Utf8Lossy, Table) {
  EXPECT_EQ(text::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(text::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(text::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST_F(ApiRequest, DirectPostSendsTheBodyAndHeadersAsGiven) {
  test::ApiServer server(home());
  ASSERT_NE(server.port(), 0);
  server.answer("/api/x", 200, "fine");
  server.answer("/api/missing", 404, "gone");
  server.answer("/api/busy", 503, "busy");
  server.answer_bytes("/api/bytes", 200, "YYFi");  // 'a', 0x85, 'b'
  const std::string body = R"({"id":"123","uuid":"dXVpZA=="})";

  auto ok = run(common::http_post(server.base() + "/api/x", body, "Authorization: Bearer T0k"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (HttpAnswer{200, "fine"}));
  EXPECT_EQ(run(common::http_post(server.base() + "/api/missing", body, "")).value(), (HttpAnswer{404, "gone"}));
  EXPECT_EQ(run(common::http_post(server.base() + "/api/busy", body, "")).value(), (HttpAnswer{503, "busy"}));
  EXPECT_EQ(run(common::http_post(server.base() + "/api/bytes", "{}", "")).value(),
            (HttpAnswer{200, "a\xEF\xBF\xBD" "b"}));
  // Headers that do not split into exactly two pieces are not sent.
  (void)run(common::http_post(server.base() + "/api/x", "{}", "X-Bad-Header"));
  (void)run(common::http_post(server.base() + "/api/x", "{}", "X-A: b: c"));
  (void)run(common::http_post(server.base() + "/api/x", "{}", "Content-Type: text/plain"));
  auto bad = run(common::http_post(server.base() + "/api/x", "{}", "Bad Name: v"));
  EXPECT_FALSE(bad);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 7u);  // no retry on 404 or 503, nothing sent for the bad header name
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/x");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_THAT(seen[0].header("Authorization"), testing::ElementsAre("Bearer T0k"));
  EXPECT_THAT(seen[0].header("Content-Type"), testing::ElementsAre("application/json"));
  EXPECT_TRUE(seen[4].header("X-Bad-Header").empty());
  EXPECT_TRUE(seen[5].header("X-A").empty());
  EXPECT_THAT(seen[6].header("Content-Type"), testing::ElementsAre("text/plain", "application/json"));
}

TEST_F(ApiRequest, ThreadClientCacheKeepsTheConnection) {
  test::ApiServer server(home());
  server.answer("/api/x", 200, "");
  auto ports = [&] {
    (void)run(common::http_post(server.base() + "/api/x", "{}", ""));
    (void)run(common::http_post(server.base() + "/api/x", "{}", ""));
    auto seen = server.requests();
    return std::pair{seen[seen.size() - 2].client_port, seen.back().client_port};
  };
  auto [a, b] = ports();
  EXPECT_NE(a, b);  // without the switch every attempt has its own client
  common::HTTP_CLIENT_CACHE_ENABLED() = true;
  auto [c, d] = ports();
  EXPECT_EQ(c, d);
  // Another proxy setting makes another client; the proxy is unreachable, so the request fails.
  Config::set_socks(cfg::Socks5Server{"http://127.0.0.1:1", "", ""});
  EXPECT_FALSE(run(common::http_post(server.base() + "/api/x", "{}", "")));
  Config::set_socks(std::nullopt);
  (void)run(common::http_post(server.base() + "/api/x", "{}", ""));
  EXPECT_NE(server.requests().back().client_port, d);
}

class TlsTrials : public ApiRequest {
 protected:
  void SetUp() override {
    ApiRequest::SetUp();
    ca_ = std::make_unique<test::TestCa>(home());
    ASSERT_TRUE(ca_->ok) << "openssl could not make the test CA";
    server_ = std::make_unique<test::ApiServer>(home(), ca_.get());
    ASSERT_NE(server_->port(), 0);
    server_->answer("/api/x", 200, "secure");
    // The system store does not know the test CA unless a test says so.
    test::spit(home() / "empty.pem", "");
    ::setenv("SSL_CERT_FILE", (home() / "empty.pem").c_str(), 1);
    url_ = server_->base("https") + "/api/x";
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ApiRequest::TearDown();
  }
  std::unique_ptr<test::TestCa> ca_;
  std::unique_ptr<test::ApiServer> server_;
  std::string url_;
};

TEST_F(TlsTrials, InsecureFallbackOnlyWithTheOption) {
  wyq_common::log::Capture cap;
  Config::set_option("allow-insecure-tls-fallback", "N");
  auto refused = run(common::http_post(url_, "{}", ""));
  EXPECT_FALSE(refused);
  EXPECT_EQ(warns_containing(cap, "try again with openssl"), 1u);
  EXPECT_EQ(warns_containing(cap, "danger accept invalid cert"), 0u);
  EXPECT_FALSE(wyqs_http::tls_memory::cached_type(url_));
  EXPECT_TRUE(server_->requests().empty());

  Config::set_option("allow-insecure-tls-fallback", "Y");
  cap.clear();
  auto accepted = run(common::http_post(url_, "{}", "Authorization: Bearer s3cret"));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->second, "secure");
  EXPECT_EQ(warns_containing(cap, "danger accept invalid cert"), 1u);
  EXPECT_EQ(warns_containing(cap, "TLS connection to 127.0.0.1 without certificate verification"), 1u);
  EXPECT_EQ(wyqs_http::tls_memory::cached_type(url_), TlsType::Builtin);
  EXPECT_EQ(wyqs_http::tls_memory::cached_accept_invalid(url_), true);
  cap.clear();
  ASSERT_TRUE(run(common::http_post(url_, "{}", "")));
  EXPECT_EQ(warns_containing(cap, "HTTP request failed"), 0u);  // one attempt with what was remembered
  EXPECT_EQ(server_->requests().size(), 2u);
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("s3cret"), std::string::npos);
}

// No thread a request ran on is ending when its caller resumes: one still winding
// down (OpenSSL frees its state for the thread at the thread's exit) would race
// whatever the caller does next, such as ending the process. The requests' thread
// stays for the next request instead, so twenty requests one after another start
// one thread and none ends. A thread counts from its start until it begins to exit
// (the kernel's PF_EXITING in its stat).
TEST_F(TlsTrials, ARequestsThreadStaysForTheNextAndNoneEndsUnderItsCaller) {
  ::setenv("SSL_CERT_FILE", ca_->ca_crt.c_str(), 1);
  const auto threads = [] {
    constexpr unsigned long kPfExiting = 0x4;
    long live = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;  // gone meanwhile
      const size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;
      // After the name: state, ppid, pgrp, session, tty, tpgid, then the flags.
      std::istringstream fields(stat.substr(name_end + 1));
      std::string state;
      long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
      unsigned long flags = 0;
      fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
      if (fields && (flags & kPfExiting) == 0) ++live;
    }
    return live;
  };
  const auto before = threads();
  ASSERT_TRUE(run(common::http_post(url_, "{}", "")));
  const auto kept = threads();
  // Earlier tests of this process may have left the requests' thread already.
  ASSERT_LE(kept, before + 1);
  for (int i = 1; i < 20; ++i) {
    ASSERT_TRUE(run(common::http_post(url_, "{}", ""))) << i;
    ASSERT_EQ(threads(), kept) << "after request " << i;
  }
}

TEST_F(TlsTrials, TrustedCaVerifiesAtOnce) {
  ::setenv("SSL_CERT_FILE", ca_->ca_crt.c_str(), 1);
  Config::set_option("allow-insecure-tls-fallback", "Y");
  wyq_common::log::Capture cap;
  ASSERT_TRUE(run(common::http_post(url_, "{}", "")));
  EXPECT_EQ(warns_containing(cap, "HTTP request failed"), 0u);
  EXPECT_EQ(wyqs_http::tls_memory::cached_type(url_), TlsType::Builtin);
  EXPECT_EQ(wyqs_http::tls_memory::cached_accept_invalid(url_), false);
}

TEST_F(TlsTrials, ProbingFactoryWalksTheLadderAndRemembers) {
  Config::set_option("allow-insecure-tls-fallback", "Y");
  wyq_common::log::Capture cap;
  auto client = http::create_client(url_, url_, TlsType::Builtin, false, http::AcceptInvalid::Unknown,
                                    http::AcceptInvalid::Unknown);
  EXPECT_EQ(client->settings().tls, TlsType::Builtin);
  EXPECT_TRUE(client->settings().accept_invalid);
  EXPECT_EQ(cap.count("Successfully connected to server " + url_ + " with Builtin"), 1u);
  EXPECT_EQ(wyqs_http::tls_memory::cached_accept_invalid(url_), true);
  // A 404 answer to the probe counts as reaching the server.
  std::filesystem::create_directories(home() / "plain");
  test::ApiServer http_server(home() / "plain");
  std::string probe = http_server.base() + "/nothing-here";
  http::create_client(probe, "https://probe.example", TlsType::Plain, false, http::AcceptInvalid::No,
                      http::AcceptInvalid::No);
  EXPECT_EQ(wyqs_http::tls_memory::cached_type("https://probe.example"), TlsType::Plain);
  // Everything known from the cache: no probe at all.
  size_t before = http_server.requests().size();
  http::create_client(probe, probe, TlsType::Plain, true, http::AcceptInvalid::No, http::AcceptInvalid::No);
  EXPECT_EQ(http_server.requests().size(), before);
}

TEST_F(ApiRequest, ThroughTinyproxy) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  test::ApiServer server(home());
  server.answer("/api/x", 200, "proxied");
  const test::HeldTcpPort held;
  const int port = held.port();
  auto conf = home() / "tinyproxy.conf";
  test::spit(conf, "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\nBasicAuth puser ppass\n"
                       "LogFile \"" + (home() / "tinyproxy.log").string() + "\"\n");
  pid_t proxy = test::spawn({"/usr/bin/tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(test::wait_for_port(port));
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);

  Config::set_socks(cfg::Socks5Server{proxy_url, "puser", "ppass"});
  auto ok = run(common::http_post(server.base() + "/api/x", "{}", ""));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (HttpAnswer{200, "proxied"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0].header("Via"), testing::ElementsAre(testing::HasSubstr("tinyproxy")));
  // Without both credentials the proxy refuses: tinyproxy answers 407 and resets
  // the connection before the body is read, which ends the request with an error.
  Config::set_socks(cfg::Socks5Server{proxy_url, "puser", ""});
  auto refused = run(common::http_post(server.base() + "/api/x", "{}", ""));
  EXPECT_TRUE(!refused || refused->first == 407);
  EXPECT_EQ(server.requests().size(), 1u);
  test::stop(proxy);
}

// ---- the tunnel as fall-back ----

struct FakeTunnel {
  std::atomic<int> calls{0};
  wyq_common::Result<HttpAnswer> answer = HttpAnswer{200, "tunnelled"};
  void install() {
    common::set_tunnel_post([this](const std::string&, const std::string&,
                                   const std::string&) -> asio::awaitable<wyq_common::Result<HttpAnswer>> {
      ++calls;
      co_return answer;
    });
  }
  ~FakeTunnel() { common::set_tunnel_post(nullptr); }
};

TEST_F(ApiRequest, TunnelIsTheFallbackForTheApiHost) {
  test::ApiServer server(home());
  server.answer("/api/busy", 503, "busy");
  server.answer("/api/missing", 404, "gone");
  Config::set_option("api-server", server.base());
  FakeTunnel tunnel;
  tunnel.install();
  wyq_common::log::Capture cap;

  EXPECT_EQ(run(common::post_request_with_status(server.base() + "/api/busy", "{}", "")).value(),
            (HttpAnswer{200, "tunnelled"}));
  EXPECT_EQ(tunnel.calls, 1);
  EXPECT_EQ(cap.count("HTTP POST to " + server.base() + "/api/busy failed or 5xx (result: Ok(503)), trying TCP proxy fallback"),
            1u);
  EXPECT_EQ(run(common::post_request(server.base() + "/api/missing", "{}", "")).value(), "gone");
  EXPECT_EQ(tunnel.calls, 1);

  // The direct error stands when the tunnel fails too; both are logged.
  tunnel.answer = wyq_common::make_error("no rendezvous");
  const test::HeldTcpPort closed_port;  // bound and never listening: refused for sure
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port()) + "/api/x";
  Config::set_option("api-server", "http://127.0.0.1:1");
  cap.clear();
  auto failed = run(common::post_request(closed, "{}", ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("no rendezvous"), std::string::npos);
  EXPECT_EQ(warns_containing(cap, "trying TCP proxy fallback"), 1u);
  EXPECT_EQ(cap.count(" TCP proxy fallback also failed: no rendezvous"), 1u);
  EXPECT_EQ(tunnel.calls, 2);

  // WebSocket transport, another host, or the public service: never tunnelled.
  Config::set_option("api-server", server.base());
  Config::set_option("allow-websocket", "Y");
  EXPECT_EQ(run(common::post_request(server.base() + "/api/busy", "{}", "")).value(), "busy");
  Config::set_option("allow-websocket", "");
  EXPECT_EQ(run(common::post_request("http://localhost:" + std::to_string(server.port()) + "/api/busy", "{}", ""))
                .value(),
            "busy");
  EXPECT_EQ(tunnel.calls, 2);
}

TEST_F(ApiRequest, ForcedTunnelSkipsTheDirectRequest) {
  test::ApiServer server(home());
  Config::set_option("api-server", server.base());
  cfg::BUILTIN_SETTINGS().set("use-raw-tcp-for-api", "Y");
  FakeTunnel tunnel;
  tunnel.answer = wyq_common::make_error("tunnel down");
  tunnel.install();
  auto r = run(common::post_request(server.base() + "/api/x", "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tunnel down");
  EXPECT_TRUE(server.requests().empty());
  // With WebSocket on the direct request is made and the tunnel never tried.
  Config::set_option("allow-websocket", "Y");
  EXPECT_EQ(run(common::post_request(server.base() + "/api/x", "{}", "")).value(), "no such path");
  EXPECT_EQ(tunnel.calls, 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- assistance ----

TEST_F(ApiRequest, AssistanceRequestAndWithdrawal) {
  test::ApiServer server(home());
  Config::set_option("api-server", server.base() + "//");
  Config::set_id("123456789");
  FakeTunnel tunnel;
  tunnel.answer = wyq_common::make_error("no tunnel");
  tunnel.install();
  struct Case {
    int status;
    std::string body, error;  // empty error: success
  } cases[] = {
      {204, "", ""},
      {200, "ignored", ""},
      {403, R"({"error":"not allowed"})", "403: not allowed"},
      {500, "internal trouble", "500: internal trouble"},
      {400, R"({"error":7})", R"(400: {"error":7})"},
      {409, "[1]", "409: [1]"},
  };
  for (const auto& c : cases) {
    for (std::string action : {"request", "cancel"}) {
      server.answer("/api/assistance/" + action, c.status, c.body);
      auto r = run(pellam_client::api_post(action));
      if (c.error.empty()) {
        EXPECT_TRUE(r) << c.status;
      } else {
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().message, c.error);
      }
      ASSERT_FALSE(server.requests().empty()) << c.status << " " << action;
      auto last = server.requests().back();
      EXPECT_EQ(last.path, "/api/assistance/" + action);
      EXPECT_EQ(last.body, R"({"id":"123456789"})");
    }
  }
  EXPECT_EQ(tunnel.calls, 2);  // only the 500 answers tried the tunnel

  cfg::BUILTIN_SETTINGS().set("register-device", "N");
  size_t before = server.requests().size();
  auto none = run(pellam_client::api_post("request"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Server API non configurato");
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
