#include "wyqs_http/sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace {

namespace sync = wyqs_http::sync;
using nlohmann::json;
using wyq_common::config::Config;
using wyq_common::config::LocalConfig;
using namespace std::chrono_literals;

struct Sent {
  std::string url;
  json body;
};

// The loop's neighbours played in memory; the console's answers set per request kind.
class SyncTick : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    hooks_.api_address = [this] { return api_; };
    hooks_.public_host = [](std::string_view api) { return api.find("pellamtarnovel.net") != api.npos; };
    hooks_.live_conns = [this] { return conns_; };
    hooks_.post = [this](const std::string& url, const std::string& body) -> wyq_common::Result<sync::PostAnswer> {
      sent_.push_back({url, json::parse(body)});
      const bool info = url.ends_with("/api/sysinfo");
      const auto& a = info ? sysinfo_answer_ : heartbeat_answer_;
      if (!a) return wyq_common::make_error("connection refused");
      return sync::PostAnswer{*a, verified_};
    };
    hooks_.builtin_option = [](std::string_view) { return std::string(); };
    hooks_.active_username = [this] { return user_; };
    Config::set_id("123456789");
  }
  void TearDown() override {
    for (const char* k : {"stop-service", "allow-remote-config-modification", "key", "enable-file-transfer"}) {
      Config::set_option(k, "");
    }
    LocalConfig::set_option("strategy_timestamp", "");
    TempHome::TearDown();
  }
  void tick_at(std::chrono::seconds s) { sync::tick(state_, hooks_, timing_, sync::Clock::time_point(s)); }
  // The kinds sent since the last call, "sysinfo" or "heartbeat".
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& s : sent_) out.push_back(s.url.substr(s.url.rfind('/') + 1));
    last_ = sent_;
    sent_.clear();
    return out;
  }

  sync::Hooks hooks_;
  sync::Timing timing_;
  sync::LoopState state_;
  std::string api_ = "https://api.example:8443";
  std::string user_ = "anna";
  std::vector<int32_t> conns_;
  std::optional<std::string> sysinfo_answer_ = "SYSINFO_UPDATED";
  std::optional<std::string> heartbeat_answer_ = "{}";
  bool verified_ = true;
  std::vector<Sent> sent_, last_;
};

using Kinds = std::vector<std::string>;

TEST_F(SyncTick, UploadAndHeartbeatTimings) {
  tick_at(3s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"}));
  EXPECT_TRUE(sync::server_accepted_sysinfo());
  const json& info = last_[0].body;
  EXPECT_EQ(info["id"], "123456789");
  EXPECT_EQ(info["username"], "anna");
  EXPECT_EQ(info["version"], "1.5.1");
  for (const char* k : {"cpu", "memory", "os", "hostname", "uuid"}) EXPECT_TRUE(info[k].is_string()) << k;
  EXPECT_EQ(last_[1].body["ver"], 1005010);
  EXPECT_EQ(last_[1].body["modified_at"], 0);
  EXPECT_FALSE(last_[1].body.contains("conns"));

  tick_at(6s);
  EXPECT_EQ(take(), Kinds{}) << "idle heartbeats are 15 s apart";
  tick_at(18s);
  EXPECT_EQ(take(), Kinds{"heartbeat"});
  conns_ = {5};
  tick_at(21s);
  EXPECT_EQ(take(), Kinds{"heartbeat"});
  EXPECT_EQ(last_[0].body["conns"], json::array({5}));
  tick_at(24s);
  EXPECT_EQ(take(), Kinds{"heartbeat"});

  user_ = "bruno";  // another desktop user: a new upload at once
  tick_at(27s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"}));
  api_ = "https://other.example";  // another console: not accepted until it says so
  sysinfo_answer_ = "busy";
  tick_at(30s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"}));
  EXPECT_FALSE(sync::server_accepted_sysinfo());
  tick_at(33s);
  EXPECT_EQ(take(), Kinds{"heartbeat"}) << "an unknown answer waits 120 s";
  tick_at(150s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"}));
  sysinfo_answer_ = "ID_NOT_FOUND";
  tick_at(270s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"}));
  tick_at(273s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"})) << "ID_NOT_FOUND is asked again at once";
}

TEST_F(SyncTick, NothingGoesToNoConsoleOrAStoppedService) {
  tick_at(3s);
  ASSERT_TRUE(sync::server_accepted_sysinfo());
  Config::set_option("stop-service", "Y");
  tick_at(6s);
  EXPECT_EQ(take(), (Kinds{"sysinfo", "heartbeat"}));  // only the first tick sent
  EXPECT_TRUE(sync::server_accepted_sysinfo()) << "a stopped service keeps the flag";
  Config::set_option("stop-service", "");
  for (std::string api : {"", "https://admin.pellamtarnovel.net"}) {
    api_ = api;
    tick_at(30s);
    EXPECT_EQ(take(), Kinds{}) << api;
    EXPECT_FALSE(sync::server_accepted_sysinfo());
  }
}

TEST_F(SyncTick, DisconnectOrders) {
  struct Case {
    std::string answer;
    std::optional<sync::ConnIds> published;
    bool verified = true;
  } cases[] = {
      {R"({"disconnect":[5,7]})", sync::ConnIds{5, 7}},
      {R"({"disconnect":[5,1099511627776]})", std::nullopt},
      {R"({"disconnect":"5"})", std::nullopt},
      {R"({"disconnect":[5.0]})", std::nullopt},
      {"not json", std::nullopt},
      // Plain http, or a certificate nobody checked: as a strategy, refused.
      {R"({"disconnect":[5,7]})", std::nullopt, false},
  };
  auto rx = sync::subscribe_signal();
  conns_ = {5, 7, 9};
  int64_t at = 3;
  for (const auto& c : cases) {
    verified_ = c.verified;
    heartbeat_answer_ = c.answer;
    tick_at(std::chrono::seconds(at += 3));
    auto got = rx.try_recv();
    if (c.published) {
      ASSERT_TRUE(got && *got) << c.answer;
      EXPECT_EQ(**got, *c.published);
    } else {
      EXPECT_FALSE(got) << c.answer;
    }
  }
}

// A strategy lands only from a verified answer, its time stamp only once it did;
// the server keys and non-text values never land, and the log names keys only.
TEST_F(SyncTick, StrategiesAndTheirTimeStamp) {
  struct Case {
    std::string label;
    bool verified;
    std::string answer;
    std::map<std::string, std::string> options;  // expected afterwards
    std::string stamp;
  } cases[] = {
      {"plain http answer is refused",
       false,
       R"({"modified_at":7,"strategy":{"config_options":{"enable-file-transfer":"N"}}})",
       {{"enable-file-transfer", ""}},
       ""},
      {"verified answer applies",
       true,
       R"({"modified_at":7,"strategy":{"config_options":{"enable-file-transfer":"N","allow-remote-config-modification":"Y"},"extra":{}}})",
       {{"enable-file-transfer", "N"}, {"allow-remote-config-modification", "Y"}},
       "7"},
      {"empty value removes",
       true,
       R"({"modified_at":8,"strategy":[{"enable-file-transfer":""}]})",
       {{"enable-file-transfer", ""}, {"allow-remote-config-modification", "Y"}},
       "8"},
      {"a number makes it invalid",
       true,
       R"({"modified_at":9,"strategy":{"config_options":{"enable-file-transfer":"N","x":1}}})",
       {{"enable-file-transfer", ""}},
       "8"},
      {"server keys are refused",
       true,
       R"({"modified_at":10,"strategy":{"config_options":{"key":"forged-key","enable-file-transfer":"N"}}})",
       {{"key", ""}, {"enable-file-transfer", "N"}},
       "10"},
      {"same time stamp is not written again", true, R"({"modified_at":10})", {}, "10"},
  };
  int64_t at = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    verified_ = c.verified;
    heartbeat_answer_ = c.answer;
    wyq_common::log::Capture cap;
    conns_ = {1};
    tick_at(std::chrono::seconds(at += 3));
    for (const auto& [k, v] : c.options) EXPECT_EQ(Config::get_option(k), v) << k;
    EXPECT_EQ(LocalConfig::get_option("strategy_timestamp"), c.stamp);
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("forged-key"), std::string::npos) << r.message;
  }
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().body["modified_at"], 10);
}

TEST(Strategy, ReadTable) {
  struct Case {
    const char* text;
    std::optional<std::map<std::string, std::string>> options;
  } cases[] = {
      {R"({"config_options":{"a":"1"},"extra":{"b":"2"}})", std::map<std::string, std::string>{{"a", "1"}}},
      {R"({})", std::map<std::string, std::string>{}},
      {R"([{"a":"1"}])", std::map<std::string, std::string>{{"a", "1"}}},
      {R"([{"a":"1"},{"b":2}])", std::nullopt},
      {R"([{},{},{}])", std::nullopt},
      {R"({"config_options":{"a":true}})", std::nullopt},
      {R"({"config_options":"a"})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::read_strategy(json::parse(c.text)), c.options) << c.text;
}

}  // namespace
