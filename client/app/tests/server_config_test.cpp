// The main window's server screen and help request, over a private option store.

#include "server_config.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asio_test_support.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

namespace {

using nlohmann::json;
using wyq_common::config::Config;

class ServerScreen : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Config::set_options({});
  }
  void TearDown() override {
    Config::set_options({});
    TempHome::TearDown();
  }
  static void store(const std::string& host, const std::string& api, const std::string& kind) {
    Config::set_options(
        {{"custom-rendezvous-server", host}, {"key", "K"}, {"api-server", api}, {"pellam-server-type", kind}});
  }
};

TEST_F(ServerScreen, WhatThePageIsToldOfTheServer) {
  const json locked_brand = {{"server", {{"host", "h"}, {"key", "bk"}, {"api", "https://b"}, {"type", "quillframe"}}}};
  const struct {
    const char* what;
    json brand;
    std::string host, api, kind;  // stored
    json expected;
  } cases[] = {
      {"stored options, own kind by default",
       nullptr,
       "r",
       "https://a",
       "",
       {{"locked", false},
        {"configured", true},
        {"assistance", true},
        {"server", "r"},
        {"key", "K"},
        {"relay", ""},
        {"api", "https://a"},
        {"type", "pellam"}}},
      {"a brand host of blanks is no built-in server",
       {{"server", {{"host", " \t"}}}},
       "",
       "",
       "",
       {{"locked", false},
        {"configured", false},
        {"assistance", false},
        {"server", ""},
        {"key", "K"},
        {"relay", ""},
        {"api", ""},
        {"type", "pellam"}}},
      {"a built-in server without serverEditable is locked and not shown",
       locked_brand,
       "r",
       "https://a",
       "",
       {{"locked", true}, {"configured", true}, {"assistance", false}}},
      {"serverEditable as text still locks",
       json{{"server", {{"host", "h"}, {"api", "https://b"}}}, {"serverEditable", "true"}},
       "",
       "",
       "",
       {{"locked", true}, {"configured", true}, {"assistance", true}}},
      {"an editable built-in server leaves the stored one",
       json{{"server", {{"host", "h"}}}, {"serverEditable", true}},
       "r",
       "",
       "quillframe",
       {{"locked", false},
        {"configured", true},
        {"assistance", false},
        {"server", "r"},
        {"key", "K"},
        {"relay", ""},
        {"api", ""},
        {"type", "quillframe"}}},
      {"the brand turns help off",
       {{"assistance", false}},
       "r",
       "https://a",
       "pellam",
       {{"locked", false},
        {"configured", true},
        {"assistance", false},
        {"server", "r"},
        {"key", "K"},
        {"relay", ""},
        {"api", "https://a"},
        {"type", "pellam"}}},
      {"another server product has no help",
       nullptr,
       "r",
       "https://a",
       "quillframe",
       {{"locked", false},
        {"configured", true},
        {"assistance", false},
        {"server", "r"},
        {"key", "K"},
        {"relay", ""},
        {"api", "https://a"},
        {"type", "quillframe"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.host, c.api, c.kind);
    EXPECT_EQ(main::server_config_json(c.brand), c.expected);
  }
  // A numeric key of a built-in server is no key.
  const auto fixed = main::server_config(json{{"server", {{"host", "h"}, {"key", 5}}}});
  EXPECT_TRUE(fixed.locked);
  EXPECT_EQ(fixed.settings.key, "");
}

TEST_F(ServerScreen, TheUsersChoiceIsStoredInItsNormalForm) {
  const struct {
    std::string server, api, kind;
    std::string error;  // empty: stored
    std::string stored_api, stored_kind;
  } cases[] = {
      {"   ", "a", "", std::string(main::kServerIdMissing), "", ""},
      {" s ", "host/", "quillframe", "", "http://host", "quillframe"},
      {"s", "host/", "pellam", "", "https://host", "pellam"},
      {"s", "https://x//", "", "", "https://x", "pellam"},
      {"s", "///", "", "", "", "pellam"},
      {"s", "HTTPS://x", "", "", "https://HTTPS://x", "pellam"},
      {"s", "", "Quillframe", "", "", "pellam"},
      {"s", "", " quillframe", "", "", "pellam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + "|" + c.api + "|" + c.kind);
    store("before", "", "");
    const auto r = main::apply_server_config(c.server, " k ", "", c.api, c.kind, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(Config::get_option("custom-rendezvous-server"), "before");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Config::get_option("custom-rendezvous-server"), "s");
    EXPECT_EQ(Config::get_option("key"), "k");
    EXPECT_EQ(Config::get_option("api-server"), c.stored_api);
    EXPECT_EQ(Config::get_option("pellam-server-type"), c.stored_kind);
    EXPECT_EQ(Config::get_option("pellam-server-source"), "user");
  }
  // Locked is checked first, even before an empty server.
  const auto locked = main::apply_server_config("", "", "", "", "", json{{"server", {{"host", "h"}}}});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, main::kServerLocked);
}

TEST_F(ServerScreen, HelpIsAskedOnlyWhereItIsAvailableButAlwaysWithdrawn) {
  store("", "", "");
  // No default management server either: nothing leaves this machine.
  wyq_common::config::BUILTIN_SETTINGS().set("register-device", "N");
  asio::io_context io;
  // The brand turns help off: the request is refused before anything is sent…
  const auto asked = test::run(io, main::request_assistance(json{{"assistance", false}}));
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, main::kAssistanceUnavailable);
  // …while the withdrawal goes to the API, here without an address to go to.
  io.restart();
  const auto withdrawn = test::run(io, main::cancel_assistance());
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().message, "Server API non configurato");
  wyq_common::config::BUILTIN_SETTINGS().set("register-device", "");
}

}  // namespace
