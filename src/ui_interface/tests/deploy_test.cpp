// Deployment against the management-API fixture, with a main channel in the test
// process standing in for the session server that stores the identity and hears
// the deployed notice.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "fake_main.h"
#include "ui_interface/deploy.h"
#include "ui_interface/status.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/uuid.h"

namespace {

using namespace ui_test;
using ui_interface::DeployResult;
using wyq_common::config::Config;

class Deploy : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
    api_.emplace(home());
    (void)Config::set_option("api-server", api_->base());
    ui_interface::option_cache().set(Config::get_options());
    api_->answer("/api/devices/deploy", 200, R"({"result":"OK"})");
  }
  void TearDown() override {
    api_.reset();
    ipc_test::ChannelTest::TearDown();
  }
  // The session server's identity is "dev_id_1".
  static FakeMain::Answer session_server() {
    return [](const Data& d) {
      if (d == config("id", std::nullopt)) return std::vector<Data>{config("id", "dev_id_1")};
      if (d == config("salt", std::nullopt)) return std::vector<Data>{config("salt", "")};
      return std::vector<Data>{};
    };
  }
  std::optional<test::ApiServer> api_;
};

TEST_F(Deploy, SendsTheDeviceWithTheTokenAndTellsTheSessionServer) {
  FakeMain main(session_server());
  const auto outcome = ui_interface::deploy(" T0ken-1\t\u3000", std::nullopt);
  EXPECT_EQ(outcome.result, DeployResult::Deployed) << outcome.text;
  const auto seen = api_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/devices/deploy");
  EXPECT_EQ(seen[0].header("Authorization"), std::vector<std::string>{"Bearer T0ken-1"});
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["id"], "dev_id_1");
  EXPECT_EQ(body["pk"], wyq_common::base64_encode(Config::get_key_pair().public_key));
  EXPECT_EQ(body["uuid"], wyq_common::base64_encode(wyq_common::get_uuid()));
  EXPECT_EQ(main.wait_for(FakeMain::is<Data::Deployed>(), 1).size(), 1u);
  // No identity was asked for: none is stored.
  for (const auto& r : main.received()) EXPECT_NE(r.data, config("id", "dev_id_1"));
}

TEST_F(Deploy, ARequestedIdentityIsStoredBeforeTheNotice) {
  FakeMain main(session_server());
  const auto outcome = ui_interface::deploy("T0ken-1", "wanted_id_1");
  EXPECT_EQ(outcome.result, DeployResult::Deployed) << outcome.text;
  EXPECT_EQ(nlohmann::json::parse(api_->requests().at(0).body)["id"], "wanted_id_1");
  ASSERT_EQ(main.wait_for(FakeMain::is<Data::Deployed>(), 1).size(), 1u);
  std::vector<Data> told;
  for (const auto& r : main.received()) {
    if (r.data == config("id", "wanted_id_1") || std::holds_alternative<Data::Deployed>(r.data.value)) {
      told.push_back(r.data);
    }
  }
  EXPECT_EQ(told, (std::vector<Data>{config("id", "wanted_id_1"), Data{Data::Deployed{}}}));
}

TEST_F(Deploy, AnIdentityNoSessionServerTookIsAFailure) {
  const auto outcome = ui_interface::deploy("T0ken-1", "wanted_id_1");
  EXPECT_EQ(outcome.result, DeployResult::Failed);
  EXPECT_TRUE(outcome.text.starts_with("Failed to persist deployed id locally: ")) << outcome.text;
  EXPECT_NE(Config::get_id(), "wanted_id_1");
}

TEST_F(Deploy, OnlyAnOkAnswerDeploys) {
  FakeMain main(session_server());
  struct Case {
    std::string answer;
    DeployResult result;
    std::string text;
  };
  const Case cases[] = {
      {R"({"result":"ID_TAKEN"})", DeployResult::IdTaken, "dev_id_1"},
      {R"({"result":"NOT_ENABLED"})", DeployResult::NotEnabled, ""},
      {R"({"result":"INVALID_INPUT"})", DeployResult::InvalidInput, ""},
      {R"({"result":5})", DeployResult::Failed, R"({"result":5})"},
      {"not json", DeployResult::Failed, "not json"},
      {"", DeployResult::Failed, "Unknown response."},
  };
  for (const auto& c : cases) {
    api_->answer("/api/devices/deploy", 200, c.answer);
    const auto outcome = ui_interface::deploy("T0ken-1", std::nullopt);
    EXPECT_EQ(outcome.result, c.result) << c.answer;
    EXPECT_EQ(outcome.text, c.text) << c.answer;
  }
  const size_t sent = api_->requests().size();
  EXPECT_EQ(ui_interface::deploy(" \t ", std::nullopt).text, "token is required!");
  EXPECT_EQ(api_->requests().size(), sent);
  EXPECT_TRUE(main.wait_for(FakeMain::is<Data::Deployed>(), 1, 200ms).empty());
}

}  // namespace
