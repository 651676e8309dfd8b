// The federation list, the request signature and the reading of the home server's answers.

#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pellam_federazione/pellam_federazione.h"
#include "run_program.h"
#include "temp_home.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"

namespace {

namespace pf = pellam_federazione;
using nlohmann::json;
using wyq_common::config::Config;

constexpr const char* kServer =
    R"({"name":"eu","api":"https://eu.example:21114","wyqs":"eu.example","relay":"eu.example:21117","key":"Zm9v"})";

std::string list_text(const std::string& servers, const std::string& rest = "") {
  return R"({"home":"https://home.example:21114","servers":[)" + servers + "]" + rest + "}";
}

std::string many_servers(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(kServer);
  return out;
}

TEST(FederationList, SignatureMatchesTheVectorAndAnIndependentVerifier) {
  ASSERT_GE(sodium_init(), 0);
  uint8_t seed[crypto_sign_SEEDBYTES];
  for (uint8_t i = 0; i < sizeof seed; ++i) seed[i] = i;
  wyq_common::config::KeyPair pair{std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES),
                                   std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES)};
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed);

  json body = {{"id", "123456789"}, {"uuid", "dXVpZA=="}, {"pellam", "stale"}};
  ASSERT_TRUE(pf::sign_request_body_with(body, pf::RequestKind::Heartbeat, "https://User@192.0.2.10:443/api/heartbeat",
                                         pair, 1700000000000ULL));
  const json& p = body["pellam"];
  EXPECT_EQ(p["pk"], "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
  EXPECT_EQ(p["sig"], "z1eqCx4wopl7Ce0HW1UhsF34g0o/j+u55mIrXzSWLUsmbzVKhHyaZWZpZGVVL/dq6WuLRbFYF9I/kGAjySCvCg==");
  EXPECT_EQ(p["ts"], 1700000000000ULL);
  EXPECT_EQ(p["v"], "0.4.0");
  EXPECT_EQ(p.dump(), R"({"pk":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=","sig":")" + p["sig"].get<std::string>() +
                          R"(","ts":1700000000000,"v":"0.4.0"})");

  // The verifier rebuilds the message from the named fields on its own.
  const std::string script =
      "import sys, base64, nacl.signing\n"
      "pk, sig = base64.b64decode(sys.argv[1]), base64.b64decode(sys.argv[2])\n"
      "msg = b'\\0'.join([b'pellam-hb-v2', b'heartbeat', b'192.0.2.10', b'123456789', b'dXVpZA==', "
      "b'1700000000000'])\n"
      "nacl.signing.VerifyKey(pk).verify(msg, sig)\n"
      "print('ok')\n";
  auto r = test::run({PT_PYTHON3, "-c", script, p["pk"].get<std::string>(), p["sig"].get<std::string>()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok\n");

  // A wrong-sized key leaves the body alone.
  json unsigned_body = {{"id", "1"}};
  EXPECT_FALSE(pf::sign_request_body_with(unsigned_body, pf::RequestKind::Heartbeat, "https://h",
                                          {std::vector<uint8_t>(32), pair.public_key}, 1));
  EXPECT_FALSE(unsigned_body.contains("pellam"));
}

TEST(FederationList, SysinfoMessageAddsSixFieldsEmptyWhereMissingOrNotText) {
  json body = {{"id", "7"}, {"uuid", 5}, {"cpu", "c"}, {"memory", "m"}, {"os", 1}, {"version", "v"}};
  using namespace std::string_literals;
  EXPECT_EQ(pf::signed_message(body, pf::RequestKind::Sysinfo, "h", 42),
            "pellam-hb-v2\0sysinfo\0h\0007\0\00042\0c\0\0m\0\0\0v"s);
  EXPECT_EQ(pf::signed_message(body, pf::RequestKind::Heartbeat, "h", 0), "pellam-hb-v2\0heartbeat\0h\0007\0\0000"s);
}

TEST(FederationList, AddressForms) {
  struct Case {
    const char* in;
    const char* api;
    const char* host;
  } cases[] = {
      {" HTTPS://192.0.2.10:21114/api/heartbeat/ ", "https://192.0.2.10:21114", "192.0.2.10:21114"},
      {"https://User@192.0.2.10:443/api/heartbeat", "https://user@192.0.2.10:443", "192.0.2.10"},
      {"http://h.example:80///", "http://h.example:80", "h.example"},
      {"https://h/API/HEARTBEAT", "https://h/api/heartbeat", "h"},
      {"https://h/api/heartbeat / ", "https://h/api/heartbeat", "h"},
      {"h.example?x=a@b#f", "h.example?x=a@b#f", "h.example"},
      {"https://a@b@[2001:db8::1]:8443/x", "https://a@b@[2001:db8::1]:8443/x", "[2001:db8::1]:8443"},
      {"", "", ""},
      {" / ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::normalize_api_url(c.in), c.api) << c.in;
    EXPECT_EQ(pf::request_host(c.in), c.host) << c.in;
  }
}

TEST(FederationList, StrictParse) {
  struct Case {
    std::string text;
    bool ok;
    size_t servers = 0;
  } cases[] = {
      {list_text(kServer), true, 1},
      {list_text("", R"(,"da":"https://home.example:21114","extra":[1,{"a":2}])"), true, 0},
      {R"(["https://h",[["n","a","w","r","k"]]])", true, 1},
      {R"(["https://h",[],"https://d"])", true, 0},
      {R"(["https://h"])", false},
      {R"(["https://h",[],"d",4])", false},
      {R"(["https://h",[["n","a","w","r"]]])", false},
      {R"({"home":"h","home":"h","servers":[]})", false},
      {list_text(R"({"name":"eu","api":"a","api":"b","wyqs":"w","relay":"r","key":"k"})"), false},
      {list_text(R"({"name":"eu","api":"a","wyqs":"w","relay":"r"})"), false},
      {list_text(std::string(kServer) + R"(,{"name":1,"api":"a","wyqs":"w","relay":"r","key":"k"})"), false},
      {list_text(kServer, R"(,"da":null)"), false},
      {R"({"servers":[]})", false},
      {R"({"home":"h","servers":{}})", false},
      {"[1,2", false},
      {"null", false},
      {list_text(many_servers(64)), true, 64},
      {list_text(many_servers(65)), false},
      {list_text(R"({"name":")" + std::string(pf::kMaxListBytes, 'x') +
                 R"(","api":"a","wyqs":"w","relay":"r","key":"k"})"),
       false},
  };
  for (const auto& c : cases) {
    auto list = pf::parse_elenco(c.text);
    EXPECT_EQ(list.has_value(), c.ok) << c.text.substr(0, 120);
    if (list) {
      EXPECT_EQ(list->servers.size(), c.servers);
    }
  }
}

TEST(FederationList, WrittenFormKeepsFieldOrderAndDropsAnEmptyDa) {
  auto list = pf::parse_elenco(R"({"servers":[)" + std::string(kServer) + R"(],"home":"https://home.example:21114"})");
  ASSERT_TRUE(list);
  EXPECT_EQ(pf::write_elenco(*list), list_text(kServer));
  list->da = "https://d\"q";
  std::string written = pf::write_elenco(*list);
  EXPECT_EQ(written, list_text(kServer, R"(,"da":"https://d\"q")"));
  EXPECT_EQ(pf::parse_elenco(written), list);
}

class FederationAnswer : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Config::set_id("123456789");
    hooks_ = {.restart_rendezvous = [this] { ++restarts_; }, .configured_api_server = {}};
  }
  void TearDown() override {
    pf::ACTIVE_SERVER().set(std::nullopt);
    TempHome::TearDown();
  }
  static std::string stored() { return Config::get_option("pellam-federation"); }
  static std::string answer(const std::string& pellam) { return R"({"pellam":)" + pellam + "}"; }

  int restarts_ = 0;
  pf::Hooks hooks_;
  wyq_common::log::Capture log_;
};

constexpr const char* kHttpsUrl = "https://192.0.2.10/api/heartbeat/";

TEST_F(FederationAnswer, StoresAListFromAVerifiedHttpsAnswerOnce) {
  std::string a = answer(R"({"federation":)" + list_text(kServer, R"(,"da":"https://elsewhere")") + "}");
  EXPECT_FALSE(pf::handle_federation_answer(a, kHttpsUrl, "123456789", true, hooks_));
  EXPECT_EQ(stored(), list_text(kServer, R"(,"da":"https://192.0.2.10")"));
  EXPECT_EQ(log_.count("federazione: elenco aggiornato (1 server)"), 1u);
  EXPECT_EQ(pf::load_elenco()->da, "https://192.0.2.10");

  log_.clear();
  EXPECT_FALSE(pf::handle_federation_answer(a, kHttpsUrl, "123456789", true, hooks_));
  EXPECT_EQ(log_.count_containing("federazione"), 0u);

  // An array-form list replaces it.
  EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"federation":["https://h",[]]})"), " HTTPS://H/api/heartbeat",
                                            "123456789", true, hooks_));
  EXPECT_EQ(stored(), R"({"home":"https://h","servers":[],"da":"https://h"})");

  EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"federation":null})"), kHttpsUrl, "123456789", true, hooks_));
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(log_.count("federazione: il server non fa più parte di una federazione, elenco cancellato"), 1u);
  log_.clear();
  EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"federation":null})"), kHttpsUrl, "123456789", true, hooks_));
  EXPECT_EQ(log_.records().size(), 0u);
}

TEST_F(FederationAnswer, BadOrUntrustedListsLeaveTheStoredListAlone) {
  ASSERT_TRUE(Config::set_option("pellam-federation", list_text("")));
  const std::string good = answer(R"({"federation":)" + list_text(kServer) + "}");
  struct Case {
    std::string answer;
    const char* url;
    bool verified;
  } cases[] = {
      {answer(R"({"federation":)" + list_text(many_servers(65)) + "}"), kHttpsUrl, true},
      {answer(R"({"federation":)" + list_text(R"({"name":"a","name":"b","api":"a","wyqs":"w","relay":"r","key":"k"})") +
              "}"),
       kHttpsUrl, true},
      {answer(R"({"federation":{"home":"h"}})"), kHttpsUrl, true},
      {answer(R"({"federation":"x"})"), kHttpsUrl, true},
      {answer(R"("federation")"), kHttpsUrl, true},
      {"not json", kHttpsUrl, true},
      {"[" + good + "]", kHttpsUrl, true},
      {good + std::string(pf::kMaxAnswerBytes, ' '), kHttpsUrl, true},
      {std::string(100, '[') + std::string(100, ']'), kHttpsUrl, true},
      {good, "http://192.0.2.10/api/heartbeat", true},
      {good, kHttpsUrl, false},
      {answer(R"({"federation":null})"), kHttpsUrl, false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(pf::handle_federation_answer(c.answer, c.url, "123456789", c.verified, hooks_)) << c.answer.substr(0, 80);
    EXPECT_EQ(stored(), list_text("")) << c.answer.substr(0, 80);
  }
  EXPECT_EQ(log_.count("federazione: elenco ignorato, l'API non è in https"), 1u);
  // Throttled: the second untrusted answer is not logged again.
  EXPECT_EQ(log_.count("federazione: elenco ignorato, il certificato dell'API non è verificato"), 0u);
}

TEST_F(FederationAnswer, IdentityChangeOnlyFromTheTrustedHomeServer) {
  ASSERT_TRUE(Config::set_option("pellam-federation", list_text("")));
  const std::string both = answer(R"({"change_id":" 987654321 ","federation":)" + list_text(kServer) + "}");
  EXPECT_TRUE(pf::handle_federation_answer(both, kHttpsUrl, "123456789", true, hooks_));
  EXPECT_EQ(Config::get_id(), "987654321");
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(log_.count("federazione: il server ha cambiato l'ID 123456789 in 987654321"), 1u);
  EXPECT_EQ(stored(), list_text("")) << "the list is not read beside an identity change";

  // Same identity, a request made for an older identity, and invalid identities.
  EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"change_id":"987654321"})"), kHttpsUrl, "987654321", true, hooks_));
  EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"change_id":"1111111111"})"), kHttpsUrl, "123456789", true, hooks_));
  EXPECT_EQ(log_.count("federazione: cambio di ID per 123456789 ignorato, l'ID è già 987654321"), 1u);
  for (const char* bad : {"12345678", "12345678901", "12345678a", "１２３４５６７８９"}) {
    EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"change_id":")" + std::string(bad) + "\"}"), kHttpsUrl,
                                              "987654321", true, hooks_));
    EXPECT_EQ(log_.count("federazione: ID nuovo dal server non valido: " + std::string(bad)), 1u) << bad;
  }
  EXPECT_EQ(Config::get_id(), "987654321");
  EXPECT_EQ(restarts_, 1);

  // Over http neither the identity nor the list is taken; the warning comes once per period.
  EXPECT_FALSE(pf::handle_federation_answer(both, "http://192.0.2.10/api/heartbeat", "987654321", true, hooks_));
  EXPECT_FALSE(pf::handle_federation_answer(both, "http://192.0.2.10/api/heartbeat", "987654321", true, hooks_));
  EXPECT_EQ(log_.count("federazione: cambio di ID ignorato, l'API non è in https"), 1u);
  EXPECT_FALSE(pf::handle_federation_answer(answer(R"({"change_id":"555555555"})"), kHttpsUrl, "987654321", false, hooks_));
  EXPECT_EQ(Config::get_id(), "987654321");
  EXPECT_EQ(stored(), list_text(""));
}

TEST_F(FederationAnswer, NothingIsTakenWhileAwayAndErrorsAreReported) {
  pf::ACTIVE_SERVER().set(pf::ServerFed{"eu", "https://eu", "eu", "", ""});
  std::string a = R"({"error":"nope","pellam":{"change_id":"987654321","federation":null}})";
  ASSERT_TRUE(Config::set_option("pellam-federation", list_text("")));
  EXPECT_FALSE(pf::handle_federation_answer(a, kHttpsUrl, "123456789", true, hooks_));
  EXPECT_FALSE(pf::handle_federation_answer(a, "http://x", "123456789", true, hooks_));
  EXPECT_EQ(Config::get_id(), "123456789");
  EXPECT_EQ(stored(), list_text(""));
  EXPECT_EQ(log_.count("federazione: il server ha rifiutato la richiesta: nope"), 1u);
  EXPECT_EQ(log_.count_containing("cambio di ID"), 0u);
}

}  // namespace
