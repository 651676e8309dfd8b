#include <gmock/gmock.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/config_reload.h"

namespace {

using namespace wyq_common::config;
using Map = std::map<std::string, std::string>;

class Options : public test::TempHome {
 protected:
  fs::path file() const { return config_dir() / "Tarnovel2.toml"; }
  Map stored_in_file() const {
    Map out;
    auto t = toml::parse(read(file()));
    if (auto* options = t["options"].as_table()) {
      for (const auto& [k, v] : *options) out[std::string(k.str())] = v.value_or(std::string());
    }
    return out;
  }
  static Map stored() { return Config2::get().options; }
  // Whether `op` wrote the settings file.
  bool saves(const std::function<void()>& op) const {
    fs::remove(file());
    op();
    return fs::exists(file());
  }
};

TEST(OptionBool, ReadByKeyName) {
  struct Case {
    std::string key, value;
    bool result;
  } cases[] = {
      {"enable-keyboard", "", true},       {"enable-keyboard", "N", false},   {"enable-keyboard", "n", true},
      {"enable-keyboard", "No", true},     {"allow-auto-update", "y", false}, {"allow-auto-update", "Y", true},
      {"allow-auto-update", "", false},    {"stop-service", "", false},       {"stop-service", "Y", true},
      {"direct-server", "N", false},       {"force-always-relay", "Y", true}, {"disable-udp", "", true},
      {"disable-udp", "N", false},         {"disable-udp", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(option_value_to_bool(c.key, c.value), c.result) << c.key << "=" << c.value;
}

TEST(OptionLayers, FirstHitWinsEvenWhenEmpty) {
  SettingsMap first, last;
  Map middle{{"b", "middle"}, {"c", "middle"}};
  first.set("a", "");
  last.set("a", "last");
  last.set("b", "last");
  last.set("d", "last");
  EXPECT_EQ(lookup_option_layers(first, middle, last, "a"), "");
  EXPECT_EQ(lookup_option_layers(first, middle, last, "b"), "middle");
  EXPECT_EQ(lookup_option_layers(first, middle, last, "d"), "last");
  EXPECT_EQ(lookup_option_layers(first, middle, last, "e"), std::nullopt);
}

TEST(OptionLayers, StoringDecision) {
  SettingsMap overrides, defaults;
  overrides.set("forced", "");
  defaults.set("forced", "x");
  defaults.set("with-default", "d");
  EXPECT_FALSE(should_store_option(overrides, "forced", defaults, "y"));
  EXPECT_FALSE(should_store_option(overrides, "with-default", defaults, "d"));
  EXPECT_TRUE(should_store_option(overrides, "with-default", defaults, "dd"));
  EXPECT_TRUE(should_store_option(overrides, "with-default", defaults, ""));
  EXPECT_TRUE(should_store_option(overrides, "plain", defaults, ""));
}

TEST_F(Options, UnsetKeys) {
  EXPECT_EQ(Config::get_option("nowhere"), "");
  EXPECT_TRUE(Config::get_bool_option("enable-keyboard"));
  EXPECT_FALSE(Config::get_bool_option("allow-auto-disconnect"));
}

TEST_F(Options, OverrideHidesStoredAndDefaultValues) {
  Config::set_option("k", "stored");
  DEFAULT_SETTINGS().set("k", "default");
  EXPECT_EQ(Config::get_option("k"), "stored");
  OVERRIDE_SETTINGS().set("k", "");
  EXPECT_EQ(Config::get_option("k"), "");
  EXPECT_EQ(Config::get_options().at("k"), "");
}

TEST_F(Options, SettingOneOption) {
  DEFAULT_SETTINGS().set("with-default", "d");
  OVERRIDE_SETTINGS().set("forced", "f");

  EXPECT_TRUE(saves([] { Config::set_option("plain", "v"); }));
  EXPECT_EQ(stored_in_file(), (Map{{"plain", "v"}}));
  EXPECT_FALSE(saves([] { Config::set_option("plain", "v"); }));
  EXPECT_FALSE(saves([] { Config::set_option("absent", ""); }));
  EXPECT_FALSE(saves([] { Config::set_option("with-default", "d"); }));
  EXPECT_FALSE(saves([] { Config::set_option("forced", "x"); }));
  EXPECT_EQ(Config::get_option("forced"), "f");

  EXPECT_TRUE(saves([] { Config::set_option("with-default", "other"); }));
  EXPECT_EQ(Config::get_option("with-default"), "other");
  EXPECT_TRUE(saves([] { Config::set_option("with-default", "d"); }));
  EXPECT_EQ(Config::get_option("with-default"), "d");
  EXPECT_TRUE(saves([] { Config::set_option("plain", ""); }));
  EXPECT_EQ(Config::get_option("plain"), "");
  EXPECT_EQ(stored(), Map{});
}

TEST_F(Options, SettingAForcedKeyDropsItsStoredValue) {
  Config2 next = Config2::get();
  next.options = {{"forced", "old"}, {"other", "o"}};
  ASSERT_TRUE(Config2::set(next));
  OVERRIDE_SETTINGS().set("forced", "f");
  EXPECT_TRUE(saves([] { Config::set_option("forced", "new"); }));
  EXPECT_EQ(stored_in_file(), (Map{{"other", "o"}}));
  EXPECT_EQ(Config::get_option("forced"), "f");
}

TEST_F(Options, ReplacingAllOptions) {
  DEFAULT_SETTINGS().set("with-default", "d");
  DEFAULT_SETTINGS().set("empty-default", "");
  DEFAULT_SETTINGS().set("nonempty-default", "nd");
  OVERRIDE_SETTINGS().set("forced", "f");
  Config::set_option("old", "o");

  EXPECT_TRUE(saves([] {
    Config::set_options({{"no-default", ""}, {"with-default", "d"}, {"empty-default", ""}, {"forced", "x"},
                         {"kept", "k"}, {"nonempty-default", ""}});
  }));
  EXPECT_EQ(stored(), (Map{{"no-default", ""}, {"kept", "k"}, {"nonempty-default", ""}}));
  EXPECT_EQ(stored_in_file(), stored());
  EXPECT_EQ(Config::get_option("old"), "");
  EXPECT_EQ(Config::get_option("no-default"), "");

  EXPECT_FALSE(saves([] { Config::set_options({{"no-default", ""}, {"kept", "k"}, {"nonempty-default", ""},
                                               {"with-default", "d"}}); }));
}

TEST_F(Options, AllOptionsGiveTheEffectiveValues) {
  DEFAULT_SETTINGS().set("a", "default");
  DEFAULT_SETTINGS().set("b", "default");
  DEFAULT_SETTINGS().set("c", "default");
  OVERRIDE_SETTINGS().set("a", "forced");
  OVERRIDE_SETTINGS().set("d", "forced");
  Config::set_option("a", "stored");
  Config::set_option("b", "stored");
  Config::set_option("e", "stored");
  Map all = Config::get_options();
  EXPECT_EQ(all, (Map{{"a", "forced"}, {"b", "stored"}, {"c", "default"}, {"d", "forced"}, {"e", "stored"}}));
  for (const auto& [k, v] : all) EXPECT_EQ(Config::get_option(k), v);
}

TEST_F(Options, LookupsReadOnlyMemory) {
  write(file(), "[options]\nenable-audio = 'N'\n");
  EXPECT_EQ(Config::get_option("enable-audio"), "N");
  // The record was read once; a later change of the file is not seen, nor a missing file.
  write(file(), "[options]\nenable-audio = 'Y'\n");
  EXPECT_EQ(Config::get_option("enable-audio"), "N");
  fs::remove_all(config_dir());
  EXPECT_EQ(Config::get_options().at("enable-audio"), "N");
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(Options, ConcurrentSettersNeverTearTheRecord) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Each write sets both keys to one value; a reader must never see them differ.
  auto writer = [](int base) {
    for (int i = 0; i < 200; ++i) {
      std::string v = std::to_string(base + i);
      Config::set_options({{"pair-a", v}, {"pair-b", v}});
      Config::set_option("single-" + std::to_string(base), v);
    }
  };
  auto reader = [&] {
    while (!stop) {
      Map all = Config::get_options();
      if (all["pair-a"] != all["pair-b"]) ++torn;
      Config2 record = Config2::get();
      if (record.options["pair-a"] != record.options["pair-b"]) ++torn;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  std::thread w1(writer, 1000), w2(writer, 5000);
  w1.join();
  w2.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  Map file = stored_in_file();
  EXPECT_EQ(file["pair-a"], file["pair-b"]);
}

TEST_F(Options, AStoreKeepsWhatAnotherProcessStoredMeanwhile) {
  Config::set_options({{"enable-tunnel", "N"}, {"gone", "x"}, {"kept", "1"}});
  // Another process rewrites the file in place: one value changed, one key removed, one added.
  write(file(), "[options]\nenable-tunnel = 'Y'\nkept = '1'\nnew = 'z'\n");
  Config::set_option("av1-test", "N");
  EXPECT_EQ(stored_in_file(), (Map{{"av1-test", "N"}, {"enable-tunnel", "Y"}, {"kept", "1"}, {"new", "z"}}));
  EXPECT_EQ(stored(), stored_in_file());
  // This process's own change of a key wins over the file's.
  write(file(), "[options]\nav1-test = 'N'\nenable-tunnel = 'N'\nkept = '2'\n");
  Config::set_option("kept", "3");
  EXPECT_EQ(stored_in_file(), (Map{{"av1-test", "N"}, {"enable-tunnel", "N"}, {"kept", "3"}}));
}

// A store of the same size within the same tick of the file clock leaves the stamp
// (time, size, inode) as it was: right after a store of its own this process reads
// the file rather than trust the stamp.
TEST_F(Options, AnotherProcessesStoreInTheSameTickAndOfTheSameSizeIsSeen) {
  Config::set_options({{"enable-tunnel", "N"}});
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  std::string text = read(file());
  const auto at = text.find("'N'");
  ASSERT_NE(at, std::string::npos) << text;
  text[at + 1] = 'Y';
  {
    std::fstream in_place(file(), std::ios::in | std::ios::out | std::ios::binary);
    in_place.write(text.data(), std::streamsize(text.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);

  EXPECT_TRUE(reload_options_if_changed());
  EXPECT_EQ(Config::get_option("enable-tunnel"), "Y");
}

// A server stores its AV1 result from the record it read at its start, after an
// administrator's command stored a PIN and a server: both stay.
TEST_F(Options, AStoreOfOneOptionKeepsTheOtherFieldsAnotherProcessStored) {
  Config::set_options({{"kept", "1"}});
  write(file(),
        "rendezvous_server = 'rs.example:21116'\nnat_type = 2\nserial = 7\nunlock_pin = '482913'\n"
        "trusted_devices = 'td'\n[socks]\nproxy = 'p:1080'\nusername = 'u'\npassword = 'pw'\n"
        "[options]\ncustom-rendezvous-server = '10.1.2.3'\nkept = '1'\n");
  ASSERT_TRUE(Config::set_option("av1-test", "Y"));
  const Config2 mem = Config2::get();
  const Config2 disk = Config2::read_file();
  for (const Config2* c : {&mem, &disk}) {
    EXPECT_EQ(c->rendezvous_server, "rs.example:21116");
    EXPECT_EQ(c->nat_type, 2);
    EXPECT_EQ(c->serial, 7);
    EXPECT_EQ(c->trusted_devices, "td");
    ASSERT_TRUE(c->socks);
    EXPECT_EQ(c->socks->proxy, "p:1080");
    EXPECT_EQ(c->options, (Map{{"av1-test", "Y"}, {"custom-rendezvous-server", "10.1.2.3"}, {"kept", "1"}}));
  }
  EXPECT_EQ(Config2::get_unlock_pin(), "482913");
  EXPECT_NE(disk.unlock_pin, "") << "the PIN is stored, sealed";
  // A field this process changes itself still wins over the file's.
  write(file(), "unlock_pin = '111111'\nserial = 8\n[options]\nav1-test = 'Y'\n");
  ASSERT_TRUE(Config2::set_unlock_pin("222222"));
  EXPECT_EQ(Config2::get_unlock_pin(), "222222");
  EXPECT_EQ(Config2::read_file().serial, 8);
}

TEST_F(Options, FailedSaveKeepsTheChangeForTheNextSave) {
  (void)Config2::get();
  write(config_dir(), "");  // nothing can be written while this file blocks the directory
  Config::set_option("a", "1");
  EXPECT_EQ(Config::get_option("a"), "1");
  fs::remove(config_dir());
  Config::set_option("b", "2");
  EXPECT_EQ(stored_in_file(), (Map{{"a", "1"}, {"b", "2"}}));
}

TEST_F(Options, Switches) {
  struct Case {
    std::string approve, verification, hide;
    ApproveMode mode;
    bool permanent_allowed, hide_allowed;
  } cases[] = {
      {"", "", "", ApproveMode::Both, true, false},
      {"password", "use-permanent-password", "Y", ApproveMode::Password, true, true},
      {"Password", "use-permanent-password", "Y", ApproveMode::Both, true, false},
      {"click", "use-permanent-password", "Y", ApproveMode::Click, true, false},
      {"password", "use-temporary-password", "Y", ApproveMode::Password, false, false},
      {"password", "use-permanent-password", "y", ApproveMode::Password, true, false},
  };
  for (const auto& c : cases) {
    Config::set_option("approve-mode", c.approve);
    Config::set_option("verification-method", c.verification);
    Config::set_option("allow-hide-cm", c.hide);
    EXPECT_EQ(approve_mode(), c.mode) << c.approve;
    EXPECT_EQ(permanent_password_allowed(), c.permanent_allowed) << c.verification;
    EXPECT_EQ(hide_cm_allowed(), c.hide_allowed) << c.approve << " " << c.verification << " " << c.hide;
  }
  EXPECT_FALSE(allow_websocket());
  Config::set_option("allow-websocket", "y");
  EXPECT_FALSE(allow_websocket());
  DEFAULT_SETTINGS().set("allow-websocket", "Y");
  Config::set_option("allow-websocket", "");
  EXPECT_TRUE(allow_websocket());
}

TEST_F(Options, BuildSwitchesReadOnlyTheirMap) {
  struct Case {
    std::string key;
    bool (*read)();
    std::string on;
  } cases[] = {
      {"register-device", is_register_device_disabled, "N"},
      {"disable-change-id", is_disable_change_id, "Y"},
      {"disable-change-permanent-password", is_disable_change_permanent_password, "Y"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.read()) << c.key;
    OVERRIDE_SETTINGS().set(c.key, c.on);
    EXPECT_FALSE(c.read()) << c.key;
    for (std::string other : {"n", "y", "No", "Yes", ""}) {
      BUILTIN_SETTINGS().set(c.key, other);
      EXPECT_FALSE(c.read()) << c.key << "=" << other;
    }
    BUILTIN_SETTINGS().set(c.key, c.on);
    EXPECT_TRUE(c.read()) << c.key;
  }

  Config::set_option("conn-type", "outgoing");
  EXPECT_FALSE(is_outgoing_only());
  FIXED_SETTINGS().set("conn-type", "Outgoing");
  EXPECT_FALSE(is_outgoing_only());
  FIXED_SETTINGS().set("conn-type", "outgoing");
  EXPECT_TRUE(is_outgoing_only());
}

}  // namespace
