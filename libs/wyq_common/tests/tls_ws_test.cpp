// The per-host TLS cache, HTTPS proxies with a test CA, and the WebSocket
// client against Debian's python3-websockets server.

#include <gmock/gmock.h>

#include <cstdlib>

#include "asio_test_support.h"
#include "net_fixtures.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/proxy/proxy.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/tls/tls_cache.h"
#include "wyq_common/websocket/client.h"
#include "wyq_common/websocket/frame.h"
#include "wyq_common/websocket/ws_stream.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::tls;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

void set_insecure(bool on) { config::OVERRIDE_SETTINGS().set("allow-insecure-tls-fallback", on ? "Y" : "N"); }

TEST(TlsCache, KeysLookupsAndClearing) {
  struct Key {
    std::string url, key;
  };
  const Key keys[] = {{"wss://host:8443/ws/id?x=1", "host:8443"}, {"https://u:p@host/x", "host"},
                      {"host:1/path", "host:1"},                   {"wss://host/p@q/x", "q"},
                      {"WSS://Host", "Host"},                     {"wss://h?q", "h"}};
  for (const auto& k : keys) EXPECT_EQ(tls_cache_key(k.url), k.key) << k.url;

  set_insecure(false);
  EXPECT_EQ(get_cached_tls_type("ws://a/b"), TlsType::Plain);
  EXPECT_EQ(get_cached_tls_type("http://a/b"), TlsType::Plain);
  EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert("ws://a"), false);
  upsert_tls_cache("ws://a", TlsType::OpenSsl, true);
  EXPECT_EQ(get_cached_tls_type("wss://a"), std::nullopt);

  upsert_tls_cache("WSS://a:1/x", TlsType::Builtin, true);
  EXPECT_EQ(get_cached_tls_type("https://a:1"), TlsType::Builtin);
  EXPECT_EQ(get_cached_tls_type("wss://a"), std::nullopt);  // no default port added
  EXPECT_EQ(get_cached_tls_type("wss://A:1"), std::nullopt);
  EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert("wss://a:1"), false);  // option not "Y"
  set_insecure(true);
  EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert("wss://a:1"), true);
  EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert("wss://b"), std::nullopt);
  clear_tls_cache();
  EXPECT_EQ(get_cached_tls_type("wss://a:1"), std::nullopt);
  EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert("wss://a:1"), std::nullopt);
}

TEST(WsRequest, HeaderOrderAndTargets) {
  auto r = websocket::build_request("wss://user:pw@Example:8443/ws/id?x=1#frag");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "example");
  EXPECT_EQ(r->port, 8443);
  EXPECT_EQ(r->text, "GET /ws/id?x=1 HTTP/1.1\r\nHost: example:8443\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                         r->key + "\r\n\r\n");
  EXPECT_EQ(r->key.size(), 24u);
  EXPECT_NE(websocket::build_request("wss://example/ws/id")->key, r->key);
  EXPECT_EQ(websocket::build_request("ws://[::1]/ws/relay")->port, 80);
  EXPECT_EQ(websocket::build_request("ws://[::1]/ws/relay")->host, "[::1]");
  EXPECT_EQ(websocket::build_request("wss://example/ws/id")->port, 443);
  EXPECT_FALSE(websocket::build_request("ws:///x"));
  EXPECT_FALSE(websocket::build_request("ftp://x/"));
  // RFC 6455's example.
  EXPECT_EQ(websocket::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrames, ReaderLimitsAndFragments) {
  websocket::MessageReader reader(100, 50);
  // "he" + "llo" as two fragments, a ping between them.
  const uint8_t bytes[] = {0x01, 2, 'h', 'e', 0x89, 1, 'p', 0x80, 3, 'l', 'l', 'o'};
  reader.push(bytes);
  auto ping = reader.next();
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->kind, websocket::Opcode::Ping);
  auto text = reader.next();
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(std::string((*text)->payload.begin(), (*text)->payload.end()), "hello");
  EXPECT_EQ(reader.next(), std::nullopt);

  const uint8_t big_frame[] = {0x82, 126, 0, 51};
  websocket::MessageReader r2(100, 50);
  r2.push(big_frame);
  EXPECT_THAT(r2.next().error(), HasSubstr("Message too long"));
  const uint8_t masked[] = {0x82, 0x81, 1, 2, 3, 4, 5};
  websocket::MessageReader r3;
  r3.push(masked);
  EXPECT_FALSE(r3.next());
}

class Network : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ca_.emplace(home() / "ca");
    ASSERT_TRUE(ca_->ok) << "openssl could not make the test CA";
    // Both back ends take the test CA as the system's store.
    ::setenv("SSL_CERT_FILE", ca_->ca().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    clear_tls_cache();
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    // The forced settings are the process's: a proxy a test set goes with it.
    config::OVERRIDE_SETTINGS().clear();
    TempHome::TearDown();
  }

  bool start_ws(test::Child& server, bool tls, bool self_signed = false) {
    std::vector<std::string> argv{"/usr/bin/python3", (test::fixture_dir() / "ws_server.py").string()};
    if (tls) {
      argv.push_back((self_signed ? ca_->self_cert() : ca_->cert()).string());
      argv.push_back((self_signed ? ca_->self_key() : ca_->key()).string());
    }
    return server.start(argv, true);
  }

  Result<std::unique_ptr<websocket::WsStream>> open(const std::string& url, uint64_t ms = 3000) {
    return run_here(websocket::WsStream::connect(url, std::nullopt, ms));
  }
  template <typename T>
  T run_here(asio::awaitable<T> op) {
    return test::run(ctx_, std::move(op));
  }
  asio::io_context ctx_;

  static std::string text_of(const NextItem& item) {
    if (!item) return "<nothing>";
    if (!*item) return "error: " + item->error().message;
    return std::string((*item)->begin(), (*item)->end());
  }

  std::optional<test::TlsTestCa> ca_;
};

TEST_F(Network, WebSocketMessages) {
  test::Child server;
  ASSERT_TRUE(start_ws(server, false));
  const std::string base = "ws://127.0.0.1:" + std::to_string(server.port());

  auto seq = open(base + "/sequence");
  ASSERT_TRUE(seq) << seq.error().message;
  run_here([&]() -> asio::awaitable<void> {
    EXPECT_EQ(text_of(co_await (*seq)->next()), "one");
    EXPECT_EQ(text_of(co_await (*seq)->next()), "two");  // the ping is skipped
    EXPECT_EQ(text_of(co_await (*seq)->next()), "hi");   // text before the key: its bytes
    EXPECT_EQ(text_of(co_await (*seq)->next()), "<nothing>");  // close with a reason
  }());

  auto txt = open(base + "/text");
  ASSERT_TRUE(txt);
  (*txt)->set_key(tcp::Encrypt(tcp::SessionKey{}));
  run_here([&]() -> asio::awaitable<void> {
    EXPECT_EQ(text_of(co_await (*txt)->next()), "error: WebSocket text frame received after encryption was enabled");
  }());

  // Sealed frames travel as the payload of binary messages; the echo opens with the same key.
  auto echo = open(base + "/echo");
  ASSERT_TRUE(echo);
  tcp::SessionKey key{};
  key[0] = 7;
  (*echo)->set_key(tcp::Encrypt(key));
  run_here([&]() -> asio::awaitable<void> {
    for (std::string msg : {"first", "", "third"}) {
      auto sent = co_await (*echo)->send_bytes(Bytes(msg.begin(), msg.end()));
      EXPECT_TRUE(sent);
      EXPECT_EQ(text_of(co_await (*echo)->next()), msg);
    }
    (*echo)->drop_key();
    Bytes raw{'r', 'a', 'w'};
    co_await (*echo)->send_plain(std::move(raw));
    EXPECT_EQ(text_of(co_await (*echo)->next()), "raw");
    // Nothing within the limit gives nothing, and the stream stays usable.
    EXPECT_EQ(text_of(co_await (*echo)->next_timeout(100)), "<nothing>");
    Bytes again{'a', 'g', 'a', 'i', 'n'};
    co_await (*echo)->send_plain(std::move(again));
    EXPECT_EQ(text_of(co_await (*echo)->next_timeout(3000)), "again");
  }());

  auto big = open(base + "/big");
  ASSERT_TRUE(big);
  log::Capture capture;
  run_here([&]() -> asio::awaitable<void> {
    EXPECT_THAT(text_of(co_await (*big)->next()), StartsWith("error: WebSocket protocol error: Space limit exceeded"));
  }());
  EXPECT_EQ(capture.count_containing("Space limit exceeded"), 1u);
}

TEST_F(Network, WebSocketRefusals) {
  test::Child server;
  ASSERT_TRUE(start_ws(server, false));
  const std::string base = "ws://127.0.0.1:" + std::to_string(server.port());
  auto moved = open(base + "/moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message,
            "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not support WebSocket.");
  auto missing = open(base + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("WebSocket error: HTTP error: 404"));

  log::Capture capture;
  const test::HeldTcpPort closed;  // bound and never listening: refused for sure
  auto refused = open("ws://127.0.0.1:" + std::to_string(closed.port()) + "/ws/id");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("WebSocket error: IO error: "));
  EXPECT_EQ(capture.count_containing("WebSocket connection failed with tls_type Plain"), 1u);

  // open_ws_stream gives the WebSocket kind of Stream.
  EXPECT_TRUE(run_here([&]() -> asio::awaitable<bool> {
    auto stream = co_await socket_client::open_ws_stream(base + "/echo", std::nullopt, 3000);
    co_return stream && stream->kind() == Stream::Kind::WebSocket;
  }()));
}

TEST_F(Network, WssVerificationAndFallback) {
  test::Child good, self;
  ASSERT_TRUE(start_ws(good, true));
  ASSERT_TRUE(start_ws(self, true, true));
  const std::string good_url = "wss://127.0.0.1:" + std::to_string(good.port()) + "/echo";
  const std::string self_url = "wss://127.0.0.1:" + std::to_string(self.port()) + "/echo";

  set_insecure(false);
  auto verified = open(good_url);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(get_cached_tls_type(good_url), TlsType::Builtin);

  {
    log::Capture capture;
    auto refused = open(self_url);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("certificate verify failed"));
    // Exactly two attempts: built-in verifying, then OpenSSL verifying.
    EXPECT_EQ(capture.count_containing("trying OpenSSL"), 1u);
    EXPECT_EQ(capture.count_containing("WebSocket connection failed with tls_type OpenSsl"), 1u);
    EXPECT_EQ(get_cached_tls_type(self_url), std::nullopt);
  }

  set_insecure(true);
  {
    log::Capture capture;
    auto accepted = open(self_url);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(capture.count_containing("trying with invalid certificates accepted"), 1u);
    EXPECT_EQ(capture.count_containing("TLS connection to 127.0.0.1 without certificate verification"), 1u);
    EXPECT_EQ(get_cached_tls_type(self_url), TlsType::Builtin);
    EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert(self_url), true);
  }
  {
    log::Capture capture;
    auto again = open(self_url);
    ASSERT_TRUE(again);
    EXPECT_EQ(capture.count_containing("WebSocket connection with"), 0u);  // straight to what worked
    EXPECT_EQ(capture.count_containing("without certificate verification"), 1u);  // every such connection
  }
}

TEST_F(Network, HttpsProxyVerificationAndCache) {
  const fs::path record = home() / "https-proxy";
  const std::string script =
      R"([["read_head"],["send",")" + test::hex("HTTP/1.1 200 Connection established\r\n\r\n") + R"("],["echo"]])";
  test::Child good, self, refusing;
  ASSERT_TRUE(good.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                          (home() / "good").string(), script, ca_->cert().string(), ca_->key().string()},
                         true));
  ASSERT_TRUE(self.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(), record.string(),
                          script, ca_->self_cert().string(), ca_->self_key().string()},
                         true));
  const std::string answer_407 = R"([["read_head"],["send",")" +
                                 test::hex("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n") + R"("],["hang"]])";
  ASSERT_TRUE(refusing.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                              (home() / "refusing").string(), answer_407, ca_->cert().string(), ca_->key().string()},
                             true));
  auto https = [](uint16_t port) {
    return proxy::Proxy{{proxy::ProxyScheme::Https{"127.0.0.1:" + std::to_string(port), {}}}, 3000};
  };
  auto connect = [this](const proxy::Proxy& p) {
    return run_here([&]() -> asio::awaitable<std::string> {
      auto t = co_await p.connect_tunnel(std::string("target:9"), std::nullopt);
      co_return t ? std::string("connected") : t.error().message;
    }());
  };

  set_insecure(false);
  EXPECT_EQ(connect(https(good.port())), "connected");
  EXPECT_EQ(get_cached_tls_type("https://127.0.0.1:" + std::to_string(good.port())), TlsType::Builtin);
  // The CONNECT inside TLS, byte for byte.
  EXPECT_EQ(test::recorded(home() / "good").at(0), test::hex("CONNECT target:9 HTTP/1.1\r\nHost: target:9\r\n\r\n"));

  EXPECT_THAT(connect(https(self.port())), HasSubstr("certificate verify failed"));
  EXPECT_TRUE(test::wait_records(record, 2));
  const std::string self_key = "https://127.0.0.1:" + std::to_string(self.port());
  EXPECT_EQ(get_cached_tls_type(self_key), std::nullopt);

  set_insecure(true);
  EXPECT_EQ(connect(https(self.port())), "connected");
  EXPECT_EQ(get_cached_tls_type(self_key), TlsType::Builtin);
  EXPECT_EQ(get_cached_tls_danger_accept_invalid_cert(self_key), true);
  EXPECT_EQ(connect(https(self.port())), "connected");
  EXPECT_TRUE(test::wait_records(record, 5));
  // Final already: each attempt got as far as the proxy's certificate, so the fixture
  // had taken (and recorded) every connection before the attempt ended.
  // 2 refused, 2 for the chain that found the way, 1 straight to what worked.
  EXPECT_EQ(test::recorded(record).size(), 5u);

  // A refused CONNECT costs the whole chain, each on a new connection; nothing is recorded.
  EXPECT_EQ(connect(https(refusing.port())), "The HTTP code is not equal 200: 407");
  EXPECT_TRUE(test::wait_records(home() / "refusing", 3));
  EXPECT_EQ(get_cached_tls_type("https://127.0.0.1:" + std::to_string(refusing.port())), std::nullopt);
}

TEST_F(Network, WebSocketThroughProxy) {
  test::Child server;
  ASSERT_TRUE(start_ws(server, true));
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  const test::HeldTcpPort held;
  const auto port = static_cast<uint16_t>(held.port());
  std::ofstream(home() / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                           << "LogLevel Critical\n";
  test::Child tinyproxy;
  ASSERT_TRUE(tinyproxy.start({"/usr/bin/tinyproxy", "-d", "-c", (home() / "tinyproxy.conf").string()}, false));
  ASSERT_TRUE(test::wait_for_port(port));
  config::OVERRIDE_SETTINGS().set("proxy-url", "http://127.0.0.1:" + std::to_string(port));
  set_insecure(false);
  auto ws = open("wss://127.0.0.1:" + std::to_string(server.port()) + "/echo");
  ASSERT_TRUE(ws) << ws.error().message;
  run_here([&]() -> asio::awaitable<void> {
    Bytes via{'v', 'i', 'a'};
    co_await (*ws)->send_plain(std::move(via));
    EXPECT_EQ(text_of(co_await (*ws)->next()), "via");
  }());

  // A proxy that refuses the tunnel ends the chain after one attempt.
  test::Child refusing;
  const fs::path record = home() / "refusing";
  ASSERT_TRUE(refusing.start({"/usr/bin/python3", (test::fixture_dir() / "scripted_server.py").string(),
                              record.string(),
                              R"([["read_head"],["send",")" + test::hex("HTTP/1.1 403 Forbidden\r\n\r\n") +
                                  R"("],["hang"]])"},
                             true));
  config::OVERRIDE_SETTINGS().set("proxy-url", "http://127.0.0.1:" + std::to_string(refusing.port()));
  log::Capture capture;
  auto refused = open("wss://example:8443/ws/id");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("403"));
  EXPECT_EQ(capture.count_containing("WebSocket connection with"), 0u);
  // The attempt read the refusal, so its connection is recorded by now.
  const auto requests = test::recorded(record);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], test::hex("CONNECT example:8443 HTTP/1.1\r\nHost: example:8443\r\n\r\n"));
}

}  // namespace
