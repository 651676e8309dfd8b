#include "common/identity/custom_client.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "common/identity/build_settings.h"
#include "platform/processes.h"
#include "temp_home.h"
#include "test_keys.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

namespace cfg = wyq_common::config;
namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

const test::SigningKey& test_key() {
  static const test::SigningKey k = test::load_signing_key("custom_client");
  return k;
}

std::string b64(std::string_view bytes) { return test::base64(bytes); }
using test::sign;

std::string signed_file(std::string_view json) { return b64(sign(json, test_key().secret)); }

struct Maps {
  Map display_default{}, display_override{}, local_default{}, local_override{}, server_default{},
      server_override{}, builtin{}, fixed{};
  bool operator==(const Maps&) const = default;
};

Maps snapshot() {
  return {cfg::DEFAULT_DISPLAY_SETTINGS().copy(), cfg::OVERRIDE_DISPLAY_SETTINGS().copy(),
          cfg::DEFAULT_LOCAL_SETTINGS().copy(),   cfg::OVERRIDE_LOCAL_SETTINGS().copy(),
          cfg::DEFAULT_SETTINGS().copy(),         cfg::OVERRIDE_SETTINGS().copy(),
          cfg::BUILTIN_SETTINGS().copy(),         cfg::FIXED_SETTINGS().copy()};
}

void PrintTo(const Maps& m, std::ostream* os) {
  auto dump = [&](const char* name, const Map& map) {
    *os << name << "{";
    for (const auto& [k, v] : map) *os << k << "=" << v << " ";
    *os << "} ";
  };
  dump("display_default", m.display_default);
  dump("display_override", m.display_override);
  dump("local_default", m.local_default);
  dump("local_override", m.local_override);
  dump("server_default", m.server_default);
  dump("server_override", m.server_override);
  dump("builtin", m.builtin);
  dump("fixed", m.fixed);
}

void reset_process_state() {
  for (auto* m : {&cfg::DEFAULT_DISPLAY_SETTINGS(), &cfg::OVERRIDE_DISPLAY_SETTINGS(), &cfg::DEFAULT_LOCAL_SETTINGS(),
                  &cfg::OVERRIDE_LOCAL_SETTINGS(), &cfg::DEFAULT_SETTINGS(), &cfg::OVERRIDE_SETTINGS(),
                  &cfg::BUILTIN_SETTINGS(), &cfg::FIXED_SETTINGS()}) {
    m->clear();
  }
  cfg::set_app_name("Tarnovel");
}

class CustomClient : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_FALSE(test_key().secret.empty()) << "test keys unreadable: " << PT_TEST_KEYS_JSON;
    reset_process_state();
  }
  void TearDown() override {
    reset_process_state();
    TempHome::TearDown();
  }

  std::string file() const { return (home() / "custom.txt").string(); }
  void load(const std::string& text, std::string_view key) {
    write(file(), text);
    common::read_custom_client_config_from(file(), key);
  }
  void load(const std::string& text) { load(text, test_key().public_b64); }
  void apply(std::string_view json, bool override_settings) {
    const auto& r = common::custom_client_routing();
    common::load_custom_client_settings(nlohmann::json::parse(json), r.display, r.local, r.server, r.builtin,
                                        override_settings);
  }
};

TEST(CustomClientRouting, ListsAreCompleteAndKeyedByDashForm) {
  const auto& r = common::custom_client_routing();
  EXPECT_EQ(r.display.size(), 29u);
  EXPECT_EQ(r.local.size(), 49u);
  EXPECT_EQ(r.server.size(), 60u);
  EXPECT_EQ(r.builtin.size(), 36u);
  EXPECT_EQ(r.display.at("view-only"), "view_only");
  EXPECT_EQ(r.display.at("use-all-my-displays-for-the-remote-session"), "use_all_my_displays_for_the_remote_session");
  EXPECT_FALSE(r.display.contains("view_only"));
  EXPECT_EQ(r.local.at("hideAbTagsPanel"), "hideAbTagsPanel");
  EXPECT_EQ(r.local.at("use-system-http-client"), "use-system-http-client");
  EXPECT_EQ(r.server.at("enable-keyboard"), "enable-keyboard");
  EXPECT_EQ(r.builtin.at("allow-command-line-settings-when-settings-disabled"),
            "allow-command-line-settings-when-settings-disabled");
}

TEST_F(CustomClient, SettingsAreRoutedByKind) {
  struct Case {
    std::string json;
    bool override_settings;
    Maps expected;
  } cases[] = {
      {R"({"enable-keyboard": "N"})", false, {.server_default = {{"enable-keyboard", "N"}}}},
      {R"({"enable-keyboard": "N"})", true, {.server_override = {{"enable-keyboard", "N"}}}},
      {R"({"view-only": "Y"})", true, {.display_override = {{"view_only", "Y"}}}},
      {R"({"view-style": "adaptive"})", true, {.display_override = {{"view_style", "adaptive"}}}},
      // Listed for display and local; display comes first.
      {R"({"touch-mode": "Y"})", false, {.display_default = {{"touch-mode", "Y"}}}},
      {R"({"hideAbTagsPanel": "Y"})", false, {.local_default = {{"hideAbTagsPanel", "Y"}}}},
      {R"({"use-system-http-client": "Y"})", true, {.local_override = {{"use-system-http-client", "Y"}}}},
      {R"({"hide-tray": "Y"})", false, {.builtin = {{"hide-tray", "Y"}}}},
      {R"({"hide-tray": "Y"})", true, {.builtin = {{"hide-tray", "Y"}}}},
      // Unknown names go everywhere of the layer, in both spellings.
      {R"({"some_new_key": "v"})", false,
       {.display_default = {{"some_new_key", "v"}, {"some-new-key", "v"}},
        .local_default = {{"some_new_key", "v"}, {"some-new-key", "v"}},
        .server_default = {{"some_new_key", "v"}, {"some-new-key", "v"}},
        .builtin = {{"some_new_key", "v"}, {"some-new-key", "v"}}}},
      // The snake spelling of a listed key is not recognised.
      {R"({"enable_keyboard": "N"})", true,
       {.display_override = {{"enable_keyboard", "N"}, {"enable-keyboard", "N"}},
        .local_override = {{"enable_keyboard", "N"}, {"enable-keyboard", "N"}},
        .server_override = {{"enable_keyboard", "N"}, {"enable-keyboard", "N"}},
        .builtin = {{"enable_keyboard", "N"}, {"enable-keyboard", "N"}}}},
      {R"({"plain": "1"})", false,
       {.display_default = {{"plain", "1"}},
        .local_default = {{"plain", "1"}},
        .server_default = {{"plain", "1"}},
        .builtin = {{"plain", "1"}}}},
      // "view_only" sorts after "view-only" and is stored last.
      {R"({"view_only": "second", "view-only": "first"})", false,
       {.display_default = {{"view_only", "second"}, {"view-only", "second"}},
        .local_default = {{"view_only", "second"}, {"view-only", "second"}},
        .server_default = {{"view_only", "second"}, {"view-only", "second"}},
        .builtin = {{"view_only", "second"}, {"view-only", "second"}}}},
      // Values other than strings, and settings that are no object, are ignored.
      {R"({"enable-keyboard": 1, "hide-tray": true, "theme": null, "lang": ["x"], "x": {}})", false, {}},
      {R"(["enable-keyboard", "N"])", false, {}},
      {R"("enable-keyboard")", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    reset_process_state();
    apply(c.json, c.override_settings);
    EXPECT_EQ(snapshot(), c.expected);
  }
}

TEST_F(CustomClient, BuildCarriesTheTestKey) {
  EXPECT_EQ(build_settings::custom_client_public_key(), test_key().public_b64);
}

TEST_F(CustomClient, SignedFileIsApplied) {
  const std::string json = R"({
    "app-name": "Acme Tarnovel",
    "default-settings": {"enable-keyboard": "N", "hide-tray": "N", "theme": "dark"},
    "override-settings": {"view-only": "Y", "hide-tray": "Y", "enable-audio": "N"},
    "conn-type": "outgoing",
    "password": "preset",
    "disable-settings": "Y",
    "disable-tcp-listen": 1,
    "other": {"a": "b"}
  })";
  wyq_common::log::Capture log;
  // Unicode white space counts too (an em space here).
  load("\n  " + signed_file(json) + "\r\n\t\xE2\x80\x83");
  EXPECT_EQ(cfg::get_app_name(), "Acme Tarnovel");
  Maps expected{
      .display_override = {{"view_only", "Y"}},
      .local_default = {{"theme", "dark"}},
      .server_default = {{"enable-keyboard", "N"}},
      .server_override = {{"enable-audio", "N"}},
      // Applied second, so the forced value stays.
      .builtin = {{"hide-tray", "Y"}},
      .fixed = {{"conn-type", "outgoing"}, {"password", "preset"}, {"disable-settings", "Y"}},
  };
  EXPECT_EQ(snapshot(), expected);
  EXPECT_EQ(log.count_containing("custom client"), 0u);
}

TEST_F(CustomClient, TopLevelMembers) {
  struct Case {
    std::string json;
    std::string app_name;
    Map fixed;
  } cases[] = {
      {R"({"app-name": 5, "conn-type": 7})", "Tarnovel", {}},
      {R"({"app-name": ""})", "", {}},
      // The last of duplicate members counts.
      {R"({"conn-type": "incoming", "conn-type": "outgoing", "app-name": "A", "app-name": "B"})", "B",
       {{"conn-type", "outgoing"}}},
      // Settings objects of the wrong type are dropped, never kept as fixed settings.
      {R"({"default-settings": "x", "override-settings": 1, "salt": "s"})", "Tarnovel", {{"salt", "s"}}},
      {" \n {} \n ", "Tarnovel", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    reset_process_state();
    load(signed_file(c.json));
    EXPECT_EQ(cfg::get_app_name(), c.app_name);
    EXPECT_EQ(snapshot(), Maps{.fixed = c.fixed});
  }
}

TEST_F(CustomClient, FileIsFoundThroughALink) {
  write((home() / "real.txt").string(), signed_file(R"({"conn-type": "incoming"})"));
  fs::create_symlink(home() / "real.txt", file());
  common::read_custom_client_config_from(file(), test_key().public_b64);
  EXPECT_EQ(cfg::FIXED_SETTINGS().get("conn-type"), "incoming");
}

TEST_F(CustomClient, NoFileOrNoRegularFileIsSilent) {
  wyq_common::log::Capture log;
  common::read_custom_client_config_from(file(), test_key().public_b64);
  fs::create_directories(file());
  common::read_custom_client_config_from(file(), test_key().public_b64);
  fs::create_symlink(home() / "missing", home() / "dangling");
  common::read_custom_client_config_from((home() / "dangling").string(), test_key().public_b64);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(snapshot(), Maps{});
}

TEST_F(CustomClient, BadFilesApplyNothing) {
  const std::string good = R"({"app-name": "X", "conn-type": "outgoing", "default-settings": {"theme": "dark"}})";
  std::string tampered = sign(good, test_key().secret);
  tampered.back() ^= 1;
  unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_pk, other_sk);
  const std::string other_secret(reinterpret_cast<char*>(other_sk), sizeof other_sk);

  const std::string read_failed = "Failed to read custom client config";
  const std::string decode_failed = "Failed to decode custom client config";
  const std::string key_failed = "Failed to parse public key of custom client";
  const std::string open_failed = "Failed to dec custom client config";
  const std::string parse_failed = "Failed to parse custom client config";
  struct Case {
    std::string name;
    std::string text;
    std::string key;
    std::string message;
  } cases[] = {
      {"not UTF-8", signed_file(good) + "\xff", test_key().public_b64, read_failed},
      {"not Base64", "not base64!", test_key().public_b64, decode_failed},
      {"missing padding", signed_file(good).substr(0, 4 * (signed_file(good).size() / 4 - 1)) + "QQ",
       test_key().public_b64, decode_failed},
      {"non-zero trailing bits", "QR==", test_key().public_b64, decode_failed},
      {"line break inside", signed_file(good).insert(8, "\n"), test_key().public_b64, decode_failed},
      {"URL-safe alphabet", "-_-_", test_key().public_b64, decode_failed},
      {"empty build key", signed_file(good), "", key_failed},
      {"short build key", signed_file(good), b64(std::string(31, 'k')), key_failed},
      {"build key not Base64", signed_file(good), std::string(44, '*'), key_failed},
      {"only white space", " \n\t ", test_key().public_b64, open_failed},
      {"shorter than a signature", b64(std::string(63, 'x')), test_key().public_b64, open_failed},
      {"tampered", b64(tampered), test_key().public_b64, open_failed},
      {"other signer", b64(sign(good, other_secret)), test_key().public_b64, open_failed},
      {"array", signed_file(R"(["conn-type", "outgoing"])"), test_key().public_b64, parse_failed},
      {"text after the object", signed_file(good + " x"), test_key().public_b64, parse_failed},
      {"two objects", signed_file(good + good), test_key().public_b64, parse_failed},
      {"not JSON", signed_file("conn-type = outgoing"), test_key().public_b64, parse_failed},
      {"empty message", signed_file(""), test_key().public_b64, parse_failed},
      {"bad UTF-8 in JSON", signed_file("{\"app-name\": \"\xc3\x28\"}"), test_key().public_b64, parse_failed},
      {"huge number", signed_file(R"({"a": 1e999999})"), test_key().public_b64, parse_failed},
      {"deep nesting", signed_file(std::string(100000, '[') + std::string(100000, ']')), test_key().public_b64,
       parse_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture log;
    load(c.text, c.key);
    EXPECT_EQ(cfg::get_app_name(), "Tarnovel");
    EXPECT_EQ(snapshot(), Maps{});
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, wyq_common::log::Level::Error);
  }
}

TEST_F(CustomClient, UnreadableFileIsLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write(file(), signed_file(R"({"conn-type": "outgoing"})"));
  ::chmod(file().c_str(), 0);
  wyq_common::log::Capture log;
  common::read_custom_client_config_from(file(), test_key().public_b64);
  EXPECT_EQ(log.count("Failed to read custom client config"), 1u);
  EXPECT_EQ(snapshot(), Maps{});
}

TEST_F(CustomClient, NothingBesideTheExecutableChangesNothing) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  ASSERT_FALSE(fs::exists(fs::path(*exe).parent_path() / "custom.txt"));
  wyq_common::log::Capture log;
  common::read_custom_client_config();
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(snapshot(), Maps{});
  EXPECT_EQ(cfg::get_app_name(), "Tarnovel");
}

}  // namespace
