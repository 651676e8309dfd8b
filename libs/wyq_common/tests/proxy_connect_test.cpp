// The proxy connector against scripted proxies (exact bytes, error answers)
// and against Debian's tinyproxy and microsocks.

#include <gmock/gmock.h>

#include <asio/this_coro.hpp>

#include "asio_test_support.h"
#include "net_fixtures.h"
#include "temp_home.h"
#include "wyq_common/transport/buffered_transport.h"
#include "wyq_common/config/config.h"
#include "wyq_common/proxy/http_head.h"
#include "wyq_common/proxy/proxy.h"
#include "wyq_common/timeout.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::proxy;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string to_hex_bytes(std::string_view text) { return test::hex(text); }

class ProxyConnect : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    record_ = home() / "record.txt";
  }

  // A scripted proxy playing `script` (JSON) on each connection.
  bool start_scripted(const std::string& script, const std::vector<std::string>& tls = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                                  record_.string(), script};
    argv.insert(argv.end(), tls.begin(), tls.end());
    return proxy_.start(argv, true);
  }
  bool start_echo() {
    return echo_.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                        (home() / "echo.txt").string(), R"([["echo"]])"},
                       true);
  }
  std::string echo_target() const { return "127.0.0.1:" + std::to_string(echo_.port()); }

  static Proxy http_proxy(uint16_t port, uint64_t ms = 3000) {
    return Proxy{{ProxyScheme::Http{"127.0.0.1:" + std::to_string(port), {}}}, ms};
  }
  static Proxy socks_proxy(uint16_t port, uint64_t ms = 3000) {
    return Proxy{{ProxyScheme::Socks5{SocketAddr::v4(127, 0, 0, 1, port), {}}}, ms};
  }

  // Connects and, on success, sends bytes and expects them back through the echo;
  // a proxy that stops answering fails the case in 10 s instead of hanging it.
  static std::string round_trip(const Proxy& proxy, Target target) {
    auto got = test::run(wyq_common::timeout(10000, [&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await proxy.connect_tunnel(target, std::nullopt);
      if (!tunnel) co_return "error: " + tunnel.error().message;
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      auto sent = co_await write_all(*tunnel->transport, ping);
      if (!sent || !(co_await tunnel->transport->flush())) co_return "send failed";
      std::string got;
      while (got.size() < 4) {
        uint8_t buf[16];
        auto n = co_await tunnel->transport->read_some(buf);
        if (!n || *n == 0) co_return "no echo";
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      co_return got;
    }()));
    return got ? *got : "error: " + got.error().message;
  }

  static std::string connect_error(const Proxy& proxy, Target target) {
    return test::run([&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await proxy.connect_tunnel(target, std::nullopt);
      co_return tunnel ? std::string("connected") : tunnel.error().message;
    }());
  }

  fs::path record_;
  test::Child proxy_, echo_;
};

TEST(ProxyTargets, TextFormsAndRequests) {
  struct Case {
    std::string target;
    std::string request_line;  // empty: refused
  };
  const Case cases[] = {
      {"example-host:21116", "CONNECT example-host:21116 HTTP/1.1\r\nHost: example-host:21116\r\n\r\n"},
      {"[2001:db8::1]:443", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"10.1.2.3:80", "CONNECT 10.1.2.3:80 HTTP/1.1\r\nHost: 10.1.2.3:80\r\n\r\n"},
      {"host-only", ""},
      {"host:65536", ""},
      {"host:", ""},
      {std::string(256, 'a') + ":1", ""},
  };
  for (const auto& c : cases) {
    auto t = ProxyTarget::from_text(c.target);
    if (c.request_line.empty()) {
      ASSERT_FALSE(t) << c.target;
      EXPECT_EQ(t.error().kind, ProxyError::Kind::TargetParseError);
      EXPECT_THAT(t.error().to_string(), HasSubstr("Target parse error: Target address is invalid: "));
      continue;
    }
    ASSERT_TRUE(t) << c.target;
    auto [host, port] = target_host_port(*t);
    EXPECT_EQ(make_connect_request(ProxyScheme{ProxyScheme::Http{"p", {}}}, host, port), c.request_line);
  }
  EXPECT_THAT(ProxyTarget::from_text(std::string(256, 'a') + ":1").error().to_string(), HasSubstr("overlong domain"));
  // A password with a colon is joined unchanged: "user:pa:ss".
  auto with_auth = make_connect_request(ProxyScheme{ProxyScheme::Http{"p", ProxyAuth{"user", "pa:ss"}}}, "h", 1);
  EXPECT_EQ(with_auth, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
}

TEST(ProxySettingsParse, FromConf) {
  struct Case {
    std::string proxy;
    std::string expect;  // "http host", "https host", "socks addr", or the error text
  };
  const Case cases[] = {
      {"10.0.0.1:1080", "socks 10.0.0.1:1080"},
      {"10.0.0.1", "socks 10.0.0.1:1080"},
      {"[::1]:8080", "socks [::1]:8080"},
      {"socks5://127.0.0.1", "socks 127.0.0.1:1080"},
      {"http://proxyhost", "http proxyhost"},
      {"http://proxyhost:80", "http proxyhost"},
      {"https://proxyhost:8443", "https proxyhost:8443"},
      {"https://proxyhost:443", "https proxyhost"},
      {"HTTP://ProxyHost:3128", "http proxyhost:3128"},
      {"proxyhost:3128", "The url is error: proxyhost:3128"},
      {"ftp://proxyhost", "The url is error: ftp"},
      {"socks5h://proxyhost", "The url is error: socks5h"},
      // Unparseable also with "socks5://" in front.
      {"1.2.3.4:99999", "The url parse error: invalid port number"},
      {"[zz]:1", "The url parse error: invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto p = Proxy::from_conf(config::Socks5Server{c.proxy, "", ""}, 600);
    std::string got;
    if (!p) {
      got = p.error().to_string();
    } else if (auto* h = std::get_if<ProxyScheme::Http>(&p->scheme.value)) {
      got = "http " + h->host;
    } else if (auto* s = std::get_if<ProxyScheme::Https>(&p->scheme.value)) {
      got = "https " + s->host;
    } else {
      got = "socks " + std::get<ProxyScheme::Socks5>(p->scheme.value).addr.to_string();
    }
    EXPECT_EQ(got, c.expect) << c.proxy;
    if (p) {
      EXPECT_EQ(p->ms_timeout, 600u);
    }
  }
}

TEST(ProxySettingsParse, Credentials) {
  auto auth_of = [](const config::Socks5Server& s) { return Proxy::from_conf(s, 1).value().auth(); };
  EXPECT_EQ(auth_of({"http://u:p%41@h", "", ""}), (ProxyAuth{"u", "p%41"}));
  EXPECT_EQ(auth_of({"http://u@h", "", ""}), std::nullopt);
  EXPECT_EQ(auth_of({"http://u:p@h", "su", "sp"}), (ProxyAuth{"su", "sp"}));
  EXPECT_EQ(auth_of({"http://u:p@h", "su", ""}), (ProxyAuth{"u", "p"}));
  EXPECT_EQ(auth_of({"socks5://a:b@127.0.0.1:9", "", ""}), (ProxyAuth{"a", "b"}));
}

TEST(HttpHead, ParserKinds) {
  struct Case {
    std::string text;
    std::string expect;  // "code N complete|partial", "none", or the error kind
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "code 200 complete"},
      {"HTTP/1.0 200 OK\r\nVia: x\r\nX-A: b\r\n\r\n", "code 200 complete"},
      {"\r\n\r\n", "none"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "code 407 complete"},
      {"HTTP/2.0 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 20x OK\r\n\r\n", "invalid response status"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", "invalid header value"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\rx", "invalid new line"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "code 200 partial"},
      {"HTTP/1.1 200 OK\n\n", "code 200 complete"},
  };
  for (const auto& c : cases) {
    auto h = http::parse_response_head(c.text, 16);
    std::string got = !h ? h.error().message
                      : !h->code ? "none"
                                 : "code " + std::to_string(*h->code) + (h->complete ? " complete" : " partial");
    EXPECT_EQ(got, c.expect) << c.text;
  }
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(http::parse_response_head(many + "\r\n", 16));
  EXPECT_EQ(http::parse_response_head(many + "X: y\r\n\r\n", 16).error().message, "too many headers");
}

TEST_F(ProxyConnect, HttpAnswersFromScriptedProxy) {
  std::string head_4096 = "HTTP/1.1 200 OK\r\nX: ";
  head_4096 += std::string(4096 - head_4096.size() - 4, 'a') + "\r\n\r\n";
  std::string head_4097 = "HTTP/1.1 200 OK\r\nX: ";
  head_4097 += std::string(4097 - head_4097.size() - 4, 'a') + "\r\n\r\n";
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string answer;
    bool close_after;
    std::string expect;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", false, "connected"},
      {"HTTP/1.0 200 OK\r\nVia: 1.0 p\r\nX-A: b\r\n\r\n", false, "connected"},
      {head_4096, false, "connected"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       "The HTTP code is not equal 200: 407"},
      {seventeen + "\r\n", false, "HTTP parse error: too many headers"},
      {"\r\n\r\n", false, "No HTTP code was found in the response"},
      {"HTTP/1.1 200 OK\r\nX: partial", true, "The end of file is reached"},
      {"HTTP/1.1 200 OK\nX: y\n\n", true, "The end of file is reached"},
      {head_4097, false, "The maximum response header length is exceeded: 4097"},
  };
  for (const auto& c : cases) {
    test::Child fixture;
    test::forget_records(record_);
    std::string script = R"([["read_head"],["send",")" + to_hex_bytes(c.answer) + R"("],[")" +
                         (c.close_after ? "close" : "hang") + R"("]])";
    ASSERT_TRUE(fixture.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                               record_.string(), script},
                              true));
    EXPECT_EQ(connect_error(http_proxy(fixture.port()), std::string("example-host:21116")), c.expect) << c.answer;
    fixture.stop();
    auto rec = test::recorded(record_);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0], to_hex_bytes("CONNECT example-host:21116 HTTP/1.1\r\nHost: example-host:21116\r\n\r\n"));
  }
}

TEST_F(ProxyConnect, HttpTunnelDeliversBytesAfterTheAnswerFirst) {
  // The target's greeting arrives in the same segment as the proxy's answer.
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nhello";
  ASSERT_TRUE(start_scripted(R"([["read_head"],["send",")" + to_hex_bytes(answer) + R"("],["echo"]])"));
  auto got = test::run([&]() -> asio::awaitable<std::string> {
    auto proxy = http_proxy(proxy_.port()).with_auth("user", "pa:ss");
    auto tunnel = co_await proxy.connect_tunnel(std::string("[2001:db8::1]:443"), std::nullopt);
    if (!tunnel) co_return tunnel.error().message;
    uint8_t buf[16];
    auto n = co_await tunnel->transport->read_some(buf);
    co_return n ? std::string(reinterpret_cast<char*>(buf), *n) : n.error().message();
  }());
  EXPECT_EQ(got, "hello");
  proxy_.stop();
  EXPECT_EQ(test::recorded(record_).at(0),
            to_hex_bytes("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
                         "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"));
}

TEST_F(ProxyConnect, TargetWithoutPortSendsNothing) {
  ASSERT_TRUE(start_scripted(R"([["read_head"]])"));
  EXPECT_EQ(connect_error(http_proxy(proxy_.port()), std::string("host-only")),
            "Target parse error: Target address is invalid: invalid address format");
  proxy_.stop();
  EXPECT_TRUE(test::recorded(record_).empty());
}

TEST_F(ProxyConnect, SilentProxyTimesOut) {
  ASSERT_TRUE(start_scripted(R"([["hang"]])"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_error(http_proxy(proxy_.port(), 300), std::string("a:1")), "deadline has elapsed");
  EXPECT_EQ(connect_error(socks_proxy(proxy_.port(), 300), std::string("a:1")), "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ProxyConnect, Socks5Replies) {
  const char* texts[] = {"",
                         "General SOCKS server failure",
                         "Connection not allowed by ruleset",
                         "Network unreachable",
                         "Host unreachable",
                         "Connection refused",
                         "TTL expired",
                         "Command not supported",
                         "Address type not supported"};
  // Greeting (3), request for "example-host:21116" (7 + 12).
  const std::string request = "050100030c6578616d706c652d686f7374" "527c";
  for (int code = 0; code <= 9; ++code) {
    test::Child fixture;
    test::forget_records(record_);
    char reply[64];
    std::snprintf(reply, sizeof reply, "05%02x000100000000%04x", code, 0);
    std::string script = std::string(R"([["read",3],["send","0500"],["read",19],["send",")") + reply + R"("],["hang"]])";
    ASSERT_TRUE(fixture.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                               record_.string(), script},
                              true));
    std::string expect = code == 0 ? "connected" : code == 9 ? "Unknown error" : texts[code];
    EXPECT_EQ(connect_error(socks_proxy(fixture.port()), std::string("example-host:21116")), expect) << code;
    fixture.stop();
    EXPECT_EQ(test::recorded(record_).at(0), "050100" + request) << code;
  }
}

TEST_F(ProxyConnect, Socks5Methods) {
  struct Case {
    std::string script;
    bool creds;
    std::string expect;
    std::string sent;
  };
  const Case cases[] = {
      // No acceptable method.
      {R"([["read",3],["send","05ff"],["hang"]])", false, "No acceptable auth methods", "050100"},
      {R"([["read",4],["send","05ff"],["hang"]])", true, "No acceptable auth methods", "05020002"},
      // Method 0 although credentials were offered: they are never sent.
      {R"([["read",4],["send","0500"],["read",10],["send","05000001000000000000"],["hang"]])", true, "connected",
       "05020002" "05010001" "0a000001" "0050"},
      // Password method: sub-negotiation, then a refusal.
      {R"([["read",4],["send","0502"],["read",8],["send","0101"],["hang"]])", true,
       "Password auth failure, code: 1", "05020002" "0102757303707764"},
      {R"([["read",3],["send","0404"],["hang"]])", false, "Invalid response version", "050100"},
      {R"([["read",3],["send","0501"],["hang"]])", false, "Unknown auth method", "050100"},
      {R"([["read",3],["send","0500"],["read",10],["send","05000101"],["hang"]])", false, "Invalid reserved byte",
       "050100" "05010001" "0a000001" "0050"},
      {R"([["read",3],["send","0500"],["read",10],["send","05000007"],["hang"]])", false, "Unknown address type",
       "050100" "05010001" "0a000001" "0050"},
  };
  for (const auto& c : cases) {
    test::Child fixture;
    test::forget_records(record_);
    ASSERT_TRUE(fixture.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                               record_.string(), c.script},
                              true));
    auto proxy = socks_proxy(fixture.port());
    if (c.creds) proxy.with_auth("us", "pwd");
    // An address target goes as type 1.
    EXPECT_EQ(connect_error(proxy, asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 80)), c.expect)
        << c.script;
    fixture.stop();
    EXPECT_EQ(test::recorded(record_).at(0), c.sent) << c.script;
  }
}

TEST_F(ProxyConnect, Socks5LongUserNameFailsBeforeSending) {
  ASSERT_TRUE(start_scripted(R"([["read",3]])"));
  auto proxy = socks_proxy(proxy_.port());
  proxy.with_auth(std::string(256, 'u'), "p");
  EXPECT_THAT(connect_error(proxy, std::string("a:1")), HasSubstr("username length should between 1 to 255"));
  ASSERT_TRUE(test::wait_records(record_, 1));
  // The fixture has read all there was once the connection has ended.
  ASSERT_TRUE(proxy_.wait_line("done 0"));
  proxy_.stop();
  EXPECT_EQ(test::recorded(record_).at(0), "");
}

TEST_F(ProxyConnect, ThroughTinyproxy) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  ASSERT_TRUE(start_echo());
  const test::HeldTcpPort held;
  const auto port = static_cast<uint16_t>(held.port());
  std::ofstream(home() / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                                           << "Allow 127.0.0.1\nMaxClients 8\nLogLevel Critical\n";
  test::Child tinyproxy;
  ASSERT_TRUE(tinyproxy.start({"/usr/bin/tinyproxy", "-d", "-c", (home() / "tinyproxy.conf").string()}, false));
  ASSERT_TRUE(test::wait_for_port(port));
  EXPECT_EQ(round_trip(http_proxy(port), echo_target()), "ping");
}

TEST_F(ProxyConnect, ThroughMicrosocks) {
  if (!fs::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed (Debian package microsocks)";
  ASSERT_TRUE(start_echo());
  for (bool with_password : {false, true}) {
    const test::HeldTcpPort held;
    const auto port = static_cast<uint16_t>(held.port());
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (with_password) argv.insert(argv.end(), {"-u", "tester", "-P", "s3cret"});
    test::Child socks;
    ASSERT_TRUE(socks.start(argv, false));
    ASSERT_TRUE(test::wait_for_port(port));
    auto proxy = socks_proxy(port);
    if (with_password) {
      auto wrong = socks_proxy(port);
      wrong.with_auth("tester", "wrong");
      EXPECT_THAT(connect_error(wrong, echo_target()), HasSubstr("Password auth failure"));
      EXPECT_EQ(connect_error(socks_proxy(port), echo_target()), "No acceptable auth methods");
      proxy.with_auth("tester", "s3cret");
    }
    EXPECT_EQ(round_trip(proxy, echo_target()), "ping") << with_password;
    // A name target is resolved by the proxy.
    EXPECT_EQ(round_trip(proxy, "localhost:" + std::to_string(echo_.port())), "ping") << with_password;
  }
}

TEST_F(ProxyConnect, ThroughConfiguredProxyFromSettings) {
  ASSERT_TRUE(start_echo());
  if (!fs::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed (Debian package microsocks)";
  const test::HeldTcpPort held;
  const auto port = static_cast<uint16_t>(held.port());
  test::Child socks;
  ASSERT_TRUE(socks.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, false));
  ASSERT_TRUE(test::wait_for_port(port));
  // Without a scheme the setting names a SOCKS5 proxy.
  auto proxy = Proxy::from_conf(config::Socks5Server{"127.0.0.1:" + std::to_string(port), "", ""}, 3000);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(round_trip(*proxy, echo_target()), "ping");
}

}  // namespace
