// Server settings: stored locally, in the option cache and, as one option map, in
// the session server (a main channel in the test process).

#include <gtest/gtest.h>

#include "fake_main.h"
#include "ui_interface/server_settings.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"

namespace {

using namespace ui_test;
using ui_interface::OptionMap;
using wyq_common::config::Config;

class ServerSettings : public ipc_test::ChannelTest {
 protected:
  // The option map the session server was sent.
  static OptionMap sent(FakeMain& main) {
    const auto got = main.wait_for(
        [](const Data& d) {
          auto* o = std::get_if<Data::Options>(&d.value);
          return o && o->value;
        },
        1);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? OptionMap{} : *std::get<Data::Options>(got[0].data.value).value;
  }
  static FakeMain::Answer stores() {
    return [](const Data& d) {
      if (std::holds_alternative<Data::Options>(d.value)) return std::vector<Data>{Data{Data::Options{}}};
      return std::vector<Data>{};
    };
  }
};

TEST_F(ServerSettings, AnEmptyValueLeavesTheMapAndTheSourceIsTheUser) {
  FakeMain main(stores());
  ui_interface::option_cache().set({{"kept", "1"}, {"key", "old-key"}, {"api-server", "http://old.example"}});
  ui_interface::set_server_options("rs.example", "", "relay.example", "", "pellam");
  const OptionMap want{{"kept", "1"},
                       {"custom-rendezvous-server", "rs.example"},
                       {"relay-server", "relay.example"},
                       {"pellam-server-type", "pellam"},
                       {"pellam-server-source", "user"}};
  // Only the settings go to the server (an empty value removes one): the rest of
  // the cache may be older than the server's own map.
  const OptionMap changes{{"custom-rendezvous-server", "rs.example"}, {"key", ""},
                          {"relay-server", "relay.example"},          {"api-server", ""},
                          {"pellam-server-type", "pellam"},           {"pellam-server-source", "user"}};
  EXPECT_EQ(sent(main), changes);
  EXPECT_EQ(ui_interface::option_cache().get(), want);
  EXPECT_EQ(Config::get_option("custom-rendezvous-server"), "rs.example");
  EXPECT_EQ(Config::get_option("key"), "");
  EXPECT_EQ(Config::get_option("pellam-server-source"), "user");
  const auto read = ui_interface::get_server_options();
  EXPECT_EQ((std::vector<std::string>{read.host, read.key, read.relay, read.api, read.kind}),
            (std::vector<std::string>{"rs.example", "", "relay.example", "", "pellam"}));
}

TEST_F(ServerSettings, AnEmptyCacheStartsFromTheOwnOptions) {
  (void)Config::set_option("own-option", "v");
  ui_interface::option_cache().set({});
  {
    FakeMain main(stores());
    ui_interface::set_server_options("rs.example", "K3y=", "", "", "");
    const OptionMap got = sent(main);
    // The server keeps its own options: only the settings are sent.
    EXPECT_FALSE(got.count("own-option"));
    EXPECT_EQ(Config::get_option("own-option"), "v");
    EXPECT_EQ(got.at("key"), "K3y=");
    EXPECT_EQ(got.at("pellam-server-type"), "");
  }
  // Nobody listening: stored here and in the cache all the same.
  std::error_code ec;
  std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
  ui_interface::set_server_options("other.example", "", "", "", "");
  EXPECT_EQ(ui_interface::get_option("custom-rendezvous-server"), "other.example");
  EXPECT_EQ(Config::get_option("custom-rendezvous-server"), "other.example");
  EXPECT_EQ(ui_interface::get_server_options().kind, "pellam");
}

}  // namespace
