#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "common/api/api_request.h"
#include "common/api/tcp_proxy.h"
#include "rendezvous_test_server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

namespace {

using wyq_common::config::Config;
using test::run;

class TcpProxy : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    Config::set_options({});
  }
  static void use(test::RendezvousTestServer& server, bool with_key = true) {
    Config::set_option("custom-rendezvous-server", server.host());
    if (with_key) Config::set_option("key", server.key());
  }
};

TEST(TcpProxyHeaders, TheCallersHeaderBesideOrInsteadOfJson) {
  struct Case {
    std::string header;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"", {{"Content-Type", "application/json"}}},
      {"Authorization: Bearer t", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}},
      {"X-Note: a: b", {{"Content-Type", "application/json"}}},  // three pieces: dropped
      {"content-type: text/plain", {{"content-type", "text/plain"}}},
  };
  for (const auto& c : cases) {
    auto got = common::tcp_proxy_headers(c.header);
    ASSERT_EQ(got.size(), c.entries.size()) << c.header;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.entries[i].first);
      EXPECT_EQ(got[i].value, c.entries[i].second);
    }
  }
}

TEST_F(TcpProxy, ARequestTravelsSecuredAndComesBack) {
  test::RendezvousTestServer server({"--http-status", "70000", "--http-body", "{\"ok\":1}"});
  use(server);
  auto r = run(common::tcp_proxy_post("https://api.example/api/status?a=1#frag", "{}", "Authorization: Bearer t"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first, 70000 % 65536);  // the low 16 bits
  EXPECT_EQ(r->second, "{\"ok\":1}\xEF\xBF\xBD");  // invalid UTF-8 replaced
  auto seen = server.wait_for(test::RendezvousTestServer::is("tcp", "http_proxy_request"), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["encrypted"], true);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/status?a=1");
  EXPECT_EQ(seen[0]["body"], "{}");
  EXPECT_EQ(seen[0]["headers"].size(), 2u);
  // One request per connection.
  EXPECT_EQ(server.wait_for(test::RendezvousTestServer::is("tcp_closed"), 1).size(), 1u);
}

TEST_F(TcpProxy, AnswersThatFail) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--http-error", "upstream down"}, "TCP proxy error: upstream down"},
      {{"--http-answer", "close"}, "TCP proxy connection closed without response"},
      {{"--http-answer", "other"}, "Unexpected response from TCP proxy"},
  };
  for (const auto& c : cases) {
    test::RendezvousTestServer server(c.options);
    use(server);
    auto r = run(common::tcp_proxy_post("http://api.example/api/x", "{}", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(TcpProxy, AServerWithoutAnOfferGetsTheRequestInTheClear) {
  // The server's first frame is no key-exchange offer: it is dropped and the
  // request goes on unencrypted.
  test::RendezvousTestServer server({"--kx", "plain-first", "--http-body", "clear"});
  use(server);
  auto r = run(common::tcp_proxy_post_text("http://api.example/api/x", "{}", ""));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "clear\xEF\xBF\xBD");
  auto seen = server.wait_for(test::RendezvousTestServer::is("tcp", "http_proxy_request"), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["encrypted"], false);
}

TEST_F(TcpProxy, NoServerOrABadUrlSendsNothing) {
  test::RendezvousTestServer server;
  use(server);
  auto bad = run(common::tcp_proxy_post("not a url", "{}", ""));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(server.wait_for(test::RendezvousTestServer::is("tcp_open"), 1, std::chrono::milliseconds(200)).empty());
}

TEST_F(TcpProxy, TheApiFallBackUsesTheTunnel) {
  test::RendezvousTestServer server({"--http-body", "via tunnel"});
  use(server);
  auto r = run(common::tunnel_post("http://127.0.0.1:1/api/x", "{}", ""));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->second, "via tunnel\xEF\xBF\xBD");
}

}  // namespace
