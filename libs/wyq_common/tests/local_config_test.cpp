#include <thread>

#include <gmock/gmock.h>
#include <toml++/toml.h>

#include "temp_home.h"
#include "wyq_common/config/ab_cache.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
namespace ps = wyq_common::password_security;

class LocalStore : public test::TempHome {
 protected:
  fs::path file() const { return config_dir() / "Tarnovel_local.toml"; }
  fs::path status_file() const { return config_dir() / "Tarnovel_status.toml"; }
  toml::table parsed(const fs::path& p) const { return toml::parse(read(p)); }
  std::string stored_option(std::string_view key) const {
    return parsed(file())["options"][key].value_or(std::string("<none>"));
  }
  // Runs `change` on a removed file: true when the change wrote the file again.
  template <typename F>
  bool writes(F change) const {
    fs::remove(file());
    fs::remove(status_file());
    change();
    return fs::exists(file()) || fs::exists(status_file());
  }
};

TEST_F(LocalStore, FilesLiveUnderTheirExactNames) {
  set_app_name("PellamTarnovel");
  fs::path dir = home() / ".config" / "pellamtarnovel";
  LocalConfig::set_option("lang", "it");
  set_status_value("sysinfo_ver", "1");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"PellamTarnovel_local.toml", "PellamTarnovel_status.toml"}));
  EXPECT_EQ(mode(dir / "PellamTarnovel_local.toml"), 0600u);
  EXPECT_EQ(mode(dir / "PellamTarnovel_status.toml"), 0600u);
  EXPECT_EQ(Ab::path(), dir / "PellamTarnovel_ab");
}

TEST(LocalConfigToml, ReaderIsLenientPerField) {
  struct Case {
    std::string toml;
    LocalConfig expected;
  } cases[] = {
      {"remote_id = 'r'\nkb_layout_type = 'ISO'\nsize = [1, -2, 3, 2147483647]\nfav = ['a', 'b']\n"
       "[options]\nlang = 'it'\n[ui_extra]\nx = 'y'",
       LocalConfig{"r", "ISO", {1, -2, 3, 2147483647}, {"a", "b"}, {{"lang", "it"}}, {{"x", "y"}}}},
      {"size = [1, 2, 3]\nremote_id = 'r'\nfav = ['a']", LocalConfig{.remote_id = "r", .fav = {"a"}}},
      {"size = [1, 2, 3, 2147483648]\nkb_layout_type = 'ANSI'", LocalConfig{.kb_layout_type = "ANSI"}},
      {"size = [1, 2, 3, '4']\nsize_extra = 1", LocalConfig{}},
      {"fav = ['a', 1, 'b']\nremote_id = 'r'", LocalConfig{.remote_id = "r"}},
      {"remote_id = 5\nkb_layout_type = []\nfav = 'a'\nsize = 'x'\noptions = 'o'\nui_extra = 1", LocalConfig{}},
      {"[options]\na = 'x'\nb = 1\n[ui_extra]\nc = 'd'", LocalConfig{.ui_extra = {{"c", "d"}}}},
      {"options = { a = '', 'b c' = 'y' }", LocalConfig{.options = {{"a", ""}, {"b c", "y"}}}},
  };
  for (const auto& c : cases) {
    auto r = LocalConfig::from_toml(c.toml);
    ASSERT_TRUE(r) << c.toml;
    EXPECT_EQ(*r, c.expected) << c.toml;
  }
  for (std::string bad : {"remote_id = 'a'\nremote_id = 'b'", "[options]\na = 'x'\na = 'y'", "size = [1, 2"}) {
    EXPECT_FALSE(LocalConfig::from_toml(bad)) << bad;
  }
}

TEST(LocalConfigToml, WrittenFormKeepsEveryKeyAndRoundTrips) {
  LocalConfig c{"r1", "ISO", {10, -20, 30, 40}, {"p1", "it's"}, {{"lang", "it"}}, {{"k", "v"}}};
  EXPECT_EQ(c.to_toml(),
            "remote_id = 'r1'\n"
            "kb_layout_type = 'ISO'\n"
            "size = [\n    10,\n    -20,\n    30,\n    40,\n]\n"
            "fav = [\n    'p1',\n    \"it's\",\n]\n"
            "\n[options]\nlang = 'it'\n"
            "\n[ui_extra]\nk = 'v'\n");
  EXPECT_EQ(LocalConfig::from_toml(c.to_toml()), c);
  EXPECT_EQ(LocalConfig{}.to_toml(),
            "remote_id = ''\nkb_layout_type = ''\nsize = [\n    0,\n    0,\n    0,\n    0,\n]\nfav = []\n"
            "\n[options]\n\n[ui_extra]\n");
}

TEST_F(LocalStore, UnreadableFilesReadAsDefaultsWithOneRecord) {
  struct Case {
    std::string content;
    std::string failure;
  } cases[] = {
      {"remote_id = 'r'\nfav = [", "Bad TOML data"},
      {"remote_id = 'a'\nremote_id = 'b'", "Bad TOML data"},
      {"remote_id = '\xff'", "Failed to read configuration file"},
  };
  for (const auto& c : cases) {
    write(file(), c.content);
    log::Capture logs;
    EXPECT_EQ(LocalConfig::load(), LocalConfig{});
    EXPECT_EQ(logs.count(fmt::format("Failed to load config '{}': {}", file().string(), c.failure)), 1u)
        << c.content;
    EXPECT_EQ(logs.records().size(), 1u);
  }
  fs::remove(file());
  log::Capture logs;
  EXPECT_EQ(LocalConfig::load(), LocalConfig{});
  EXPECT_EQ(StatusConfig::load(), StatusConfig{});
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(LocalStore, OptionLayers) {
  OVERRIDE_LOCAL_SETTINGS().set("forced", "F");
  DEFAULT_LOCAL_SETTINGS().set("forced", "D");
  DEFAULT_LOCAL_SETTINGS().set("defaulted", "D");
  DEFAULT_LOCAL_SETTINGS().set("empty-stored", "D");
  write(file(), "[options]\nforced = 'S'\ndefaulted = 'S'\nempty-stored = ''\nplain = 'S'\n");
  struct Case {
    std::string key, value;
  } cases[] = {{"forced", "F"}, {"defaulted", "S"}, {"empty-stored", ""}, {"plain", "S"}, {"absent", ""}};
  for (const auto& c : cases) EXPECT_EQ(LocalConfig::get_option(c.key), c.value) << c.key;
  DEFAULT_LOCAL_SETTINGS().set("absent", "D");
  EXPECT_EQ(LocalConfig::get_option("absent"), "D");
}

TEST_F(LocalStore, StoringRulesOfSetOption) {
  OVERRIDE_LOCAL_SETTINGS().set("forced", "F");
  DEFAULT_LOCAL_SETTINGS().set("defaulted", "D");
  DEFAULT_LOCAL_SETTINGS().set("lang", "it");
  write(file(), "[options]\nforced = 'old'\n");
  ASSERT_EQ(LocalConfig::get_option("forced"), "F");  // loads the file before the checks remove it

  EXPECT_FALSE(writes([] { LocalConfig::set_option("a", ""); }));
  EXPECT_TRUE(writes([] { LocalConfig::set_option("a", "x"); }));
  EXPECT_EQ(stored_option("a"), "x");
  EXPECT_FALSE(writes([] { LocalConfig::set_option("a", "x"); }));
  EXPECT_TRUE(writes([] { LocalConfig::set_option("a", ""); }));
  EXPECT_EQ(stored_option("a"), "<none>");

  // A forced key is dropped from the stored map; the forced value still answers.
  EXPECT_TRUE(writes([] { LocalConfig::set_option("forced", "new"); }));
  EXPECT_EQ(stored_option("forced"), "<none>");
  EXPECT_EQ(LocalConfig::get_option("forced"), "F");
  EXPECT_FALSE(writes([] { LocalConfig::set_option("forced", "new"); }));

  EXPECT_TRUE(writes([] { LocalConfig::set_option("defaulted", "other"); }));
  EXPECT_EQ(stored_option("defaulted"), "other");
  EXPECT_TRUE(writes([] { LocalConfig::set_option("defaulted", "D"); }));
  EXPECT_EQ(stored_option("defaulted"), "<none>");
  EXPECT_EQ(LocalConfig::get_option("defaulted"), "D");

  // "default" stores an empty language, written every time, which hides the default layer.
  EXPECT_TRUE(writes([] { LocalConfig::set_option("lang", "default"); }));
  EXPECT_EQ(stored_option("lang"), "");
  EXPECT_TRUE(writes([] { LocalConfig::set_option("lang", "default"); }));
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
  EXPECT_TRUE(writes([] { LocalConfig::set_option("lang", "it"); }));
  EXPECT_EQ(stored_option("lang"), "<none>");
  EXPECT_EQ(LocalConfig::get_option("lang"), "it");
}

TEST_F(LocalStore, SaveKeepsCarriedFieldsAndDropsWhatItCouldNotRead) {
  write(file(),
        "remote_id = 'r'\nkb_layout_type = 'ISO'\nsize = [1, 2, 3, 4]\nfav = ['f']\nunknown = 1\n"
        "[options]\nold = 'x'\nbad = 1\n[ui_extra]\nu = 'v'\n");
  EXPECT_EQ(LocalConfig::get_kb_layout_type(), "ISO");
  EXPECT_EQ(LocalConfig::get_option("old"), "");
  LocalConfig::set_option("new", "y");
  auto saved = LocalConfig::from_toml(read(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (LocalConfig{"r", "ISO", {1, 2, 3, 4}, {"f"}, {{"new", "y"}}, {{"u", "v"}}}));
  EXPECT_EQ(read(file()).find("unknown"), std::string::npos);
}

TEST_F(LocalStore, ProcessRecordIsNotReloadedButAFreshLoadSeesTheFile) {
  write(file(), "[options]\nvideo-save-directory = '/a'\n");
  EXPECT_EQ(LocalConfig::get_option("video-save-directory"), "/a");
  write(file(), "[options]\nvideo-save-directory = '/b'\n");
  EXPECT_EQ(LocalConfig::get_option("video-save-directory"), "/a");
  EXPECT_EQ(LocalConfig::load().options.at("video-save-directory"), "/b");
}

TEST_F(LocalStore, AutoRecordOutgoingOnlyForExactlyY) {
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {"y", false}, {"Yes", false}, {"", false}, {"N", false}, {"Y", true}}) {
    LocalConfig::set_option("allow-auto-record-outgoing", value);
    EXPECT_EQ(allow_auto_record_outgoing(), on) << value;
  }
}

TEST_F(LocalStore, ConcurrentSettersAllReachTheFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) LocalConfig::set_option(fmt::format("k{}-{}", t, i), "v");
    });
  }
  for (auto& th : threads) th.join();
  auto saved = LocalConfig::from_toml(read(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->options.size(), 160u);
}

// ---- the access token ----

class AccessToken : public LocalStore {
 protected:
  // Longer than the limit of device secrets: account tokens are.
  const std::string token = "tok-" + std::string(300, 'q') + "-end";
};

TEST_F(AccessToken, SealedInTheFileAndPlainToReaders) {
  log::Capture logs;
  LocalConfig::set_option("access_token", token);
  std::string stored = stored_option("access_token");
  EXPECT_TRUE(ps::looks_encrypted(stored)) << stored;
  EXPECT_EQ(read(file()).find("qqqq"), std::string::npos);
  EXPECT_EQ(ps::decrypt_str_or_original(stored).value, token);
  EXPECT_EQ(LocalConfig::get_option("access_token"), token);
  EXPECT_EQ(LocalConfig::load().options.at("access_token"), token);

  // An unchanged token keeps its stored text; a changed one is sealed anew.
  LocalConfig::set_option("lang", "it");
  EXPECT_EQ(stored_option("access_token"), stored);
  LocalConfig::set_option("access_token", token + "2");
  EXPECT_NE(stored_option("access_token"), stored);
  EXPECT_EQ(ps::decrypt_str_or_original(stored_option("access_token")).value, token + "2");
  // Even a token that looks like sealed text is sealed, so that it reads back as given.
  std::string lookalike = stored;
  LocalConfig::set_option("access_token", lookalike);
  EXPECT_EQ(LocalConfig::load().options.at("access_token"), lookalike);
  EXPECT_EQ(logs.count_containing("qqqq"), 0u);
}

TEST_F(AccessToken, TokenFoundInClearIsSealedAtFirstUse) {
  write(file(), fmt::format("[options]\naccess_token = '{}'\nlang = 'it'\n", token));
  EXPECT_EQ(LocalConfig::load().options.at("access_token"), token);
  EXPECT_EQ(LocalConfig::get_option("lang"), "it");
  std::string stored = stored_option("access_token");
  EXPECT_TRUE(ps::looks_encrypted(stored));
  EXPECT_EQ(ps::decrypt_str_or_original(stored).value, token);
  EXPECT_EQ(LocalConfig::get_option("access_token"), token);
}

TEST_F(AccessToken, TokenSealedUnderAnotherKeyIsKeptAsFound) {
  std::string foreign = "00" + wyq_common::base64_encode(std::vector<uint8_t>(60, 7));
  write(file(), fmt::format("[options]\naccess_token = '{}'\n", foreign));
  LocalConfig::set_option("lang", "it");
  EXPECT_EQ(stored_option("access_token"), foreign);
}

TEST_F(AccessToken, NeverInLogsWhenTheStoreFails) {
  fs::create_directories(config_dir().parent_path());
  write(config_dir(), "not a directory");
  log::Capture logs;
  LocalConfig::set_option("access_token", token);
  EXPECT_EQ(logs.count("Failed to store _local config: Failed to create directory"), 1u);
  EXPECT_EQ(LocalConfig::get_option("access_token"), token);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("qqqq"), std::string::npos) << r.message;
}

// ---- status store ----

TEST(StatusConfigToml, FormAndLenientValues) {
  StatusConfig s{{{"sysinfo_hash", ""}, {"sysinfo_ver", "3"}}};
  EXPECT_EQ(s.to_toml(), "[values]\nsysinfo_hash = ''\nsysinfo_ver = '3'\n");
  EXPECT_EQ(StatusConfig::from_toml(s.to_toml()), s);
  EXPECT_EQ(StatusConfig::from_toml("[values]\na = 'x'\nb = 2"), StatusConfig{});
  EXPECT_EQ(StatusConfig::from_toml("values = 'x'\nother = 1"), StatusConfig{});
  EXPECT_FALSE(StatusConfig::from_toml("[values]\na = 'x'\na = 'y'"));
}

// Another process changed a key this one holds too: a store of another key keeps
// that change instead of writing back the value read at the start.
TEST_F(LocalStore, AStoreKeepsTheValuesAnotherProcessChangedMeanwhile) {
  LocalConfig::set_option("lang", "it");
  LocalConfig::set_option("theme", "dark");
  set_status_value("sysinfo_ver", "1");
  set_status_value("sysinfo_hash", "h1");
  write(file(), "[options]\nlang = 'de'\ntheme = 'dark'\nadded = 'y'\n");
  write(status_file(), "[values]\nsysinfo_ver = '2'\nsysinfo_hash = 'h1'\n");
  LocalConfig::set_option("theme", "light");
  set_status_value("sysinfo_hash", "h2");
  EXPECT_EQ(stored_option("lang"), "de");
  EXPECT_EQ(stored_option("added"), "y");
  EXPECT_EQ(stored_option("theme"), "light");
  EXPECT_EQ(LocalConfig::get_option("lang"), "de");
  EXPECT_EQ(StatusConfig::load(), (StatusConfig{{{"sysinfo_hash", "h2"}, {"sysinfo_ver", "2"}}}));
  EXPECT_EQ(get_status_value("sysinfo_ver"), "2");
}

TEST_F(LocalStore, StatusValuesAreStoredAsGivenAndOnlyOnChange) {
  write(status_file(), "[values]\nsysinfo_hash = 'h1'\n");
  EXPECT_EQ(get_status_value("sysinfo_hash"), "h1");
  EXPECT_EQ(get_status_value("absent"), "");
  EXPECT_FALSE(writes([] { set_status_value("absent", ""); }));
  EXPECT_FALSE(writes([] { set_status_value("sysinfo_hash", "h1"); }));
  EXPECT_TRUE(writes([] { set_status_value("sysinfo_ver", "7"); }));
  EXPECT_TRUE(writes([] { set_status_value("sysinfo_hash", ""); }));
  EXPECT_EQ(get_status_value("sysinfo_hash"), "");
  EXPECT_EQ(StatusConfig::load(), (StatusConfig{{{"sysinfo_hash", ""}, {"sysinfo_ver", "7"}}}));
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
