#include <gmock/gmock.h>
#include <toml++/toml.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
namespace ps = wyq_common::password_security;

class SettingsRecord : public test::TempHome {
 protected:
  fs::path file() const { return config_dir() / "Tarnovel2.toml"; }
  toml::table parsed() const { return toml::parse(read(file())); }
  std::string stored(std::string_view key) const { return parsed()[key].value_or(std::string("<none>")); }
  // Removes the file so that a later store, if any, shows up.
  void forget_file() const { fs::remove(file()); }
};

TEST(Config2Toml, ReaderIsLenientPerField) {
  struct Case {
    std::string toml;
    Config2 expected;
  } cases[] = {
      {"rendezvous_server = 1\nunlock_pin = true\ntrusted_devices = []\nserial = 7", Config2{.serial = 7}},
      {"nat_type = 2147483647\nserial = -2147483648", Config2{.nat_type = 2147483647, .serial = -2147483648}},
      {"nat_type = 2147483648\nserial = '12'", Config2{}},
      {"nat_type = 1.0\nrendezvous_server = 'rs'", Config2{.rendezvous_server = "rs"}},
      {"unknown = 3\n[options]\na = 'x'\n'b c' = ''", Config2{.options = {{"a", "x"}, {"b c", ""}}}},
      {"options = { a = 'x', b = 'y' }", Config2{.options = {{"a", "x"}, {"b", "y"}}}},
      {"serial = 5\n[options]\na = 'x'\nb = 1", Config2{.serial = 5}},
      {"options = 'a'\nserial = 5", Config2{.serial = 5}},
      {"[socks]\nproxy = 'p:1'\nusername = 2\nextra = 'e'", Config2{.socks = Socks5Server{.proxy = "p:1"}}},
      {"socks = { password = 'pw' }", Config2{.socks = Socks5Server{.password = "pw"}}},
      {"socks = ['p', 'u', 'w']", Config2{.socks = Socks5Server{"p", "u", "w"}}},
      {"socks = ['p', 3]", Config2{.socks = Socks5Server{.proxy = "p"}}},
      {"socks = []", Config2{.socks = Socks5Server{}}},
      {"socks = 1979-05-27", Config2{}},
      {"\xEF\xBB\xBFunlock_pin = '12'", Config2{.unlock_pin = "12"}},
  };
  for (const auto& c : cases) {
    auto r = Config2::from_toml(c.toml);
    ASSERT_TRUE(r) << c.toml;
    EXPECT_EQ(*r, c.expected) << c.toml;
  }
}

TEST(Config2Toml, ValuesThatMakeTheFileUnreadable) {
  for (std::string text : {"socks = 'p'", "socks = 1", "socks = 1.5", "socks = true",
                           "socks = ['a', 'b', 'c', 'd']", "serial = 1\nserial = 2", "[options]\na = 'x'\na = 'y'",
                           "serial = "}) {
    auto r = Config2::from_toml(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "Bad TOML data");
  }
}

TEST(Config2Toml, WrittenFormAndRoundTrip) {
  Config2 c{.rendezvous_server = "rs.example:21116",
            .nat_type = 1,
            .serial = 0,
            .unlock_pin = "",
            .trusted_devices = "00abc",
            .socks = Socks5Server{"p:1080", "u", "it's"},
            .options = {{"enable-audio", "N"}, {"a b", "x"}}};
  EXPECT_EQ(c.to_toml(),
            "rendezvous_server = 'rs.example:21116'\n"
            "nat_type = 1\n"
            "serial = 0\n"
            "unlock_pin = ''\n"
            "trusted_devices = '00abc'\n"
            "\n[socks]\n"
            "proxy = 'p:1080'\n"
            "username = 'u'\n"
            "password = \"it's\"\n"
            "\n[options]\n"
            "\"a b\" = 'x'\n"
            "enable-audio = 'N'\n");
  auto back = Config2::from_toml(c.to_toml());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  Config2 bare;
  EXPECT_EQ(bare.to_toml().find("socks"), std::string::npos);
  EXPECT_EQ(Config2::from_toml(bare.to_toml()), bare);
}

TEST_F(SettingsRecord, LoadSealsSecretsFoundInClear) {
  write(file(), "unlock_pin = '1234'\nserial = 9\n[socks]\nproxy = 'h:1'\npassword = 'pw'\n");
  Config2 c = Config2::get();
  EXPECT_EQ(c.unlock_pin, "1234");
  ASSERT_TRUE(c.socks);
  EXPECT_EQ(c.socks->password, "pw");
  EXPECT_EQ(Config::get_serial(), 9);

  std::string text = read(file());
  EXPECT_EQ(text.find("1234"), std::string::npos);
  EXPECT_EQ(ps::decrypt_str_or_original(stored("unlock_pin")).value, "1234");
  EXPECT_EQ(ps::decrypt_str_or_original(parsed()["socks"]["password"].value_or(std::string())).value, "pw");
  EXPECT_EQ(mode(file()), 0600u);
}

TEST_F(SettingsRecord, SecretSealedElsewhereIsKeptAsItIsWithoutStoring) {
  std::string foreign = "00" + wyq_common::base64_encode(std::vector<uint8_t>(60, 0x5a));
  std::string text = fmt::format("unlock_pin = '{}'\n", foreign);
  write(file(), text);
  EXPECT_EQ(Config2::get().unlock_pin, foreign);
  EXPECT_EQ(read(file()), text);
}

TEST_F(SettingsRecord, StoreKeepsSealedTextsOfUnchangedSecrets) {
  Config2 c{.unlock_pin = "9999", .socks = Socks5Server{"h:1", "u", "pw"}};
  ASSERT_TRUE(Config2::store(c));
  std::string pin = stored("unlock_pin");
  std::string pw = parsed()["socks"]["password"].value_or(std::string());
  EXPECT_TRUE(pin.starts_with("00"));
  EXPECT_TRUE(pw.starts_with("00"));

  c.serial = 4;
  ASSERT_TRUE(Config2::store(c));
  EXPECT_EQ(stored("unlock_pin"), pin);
  EXPECT_EQ(parsed()["socks"]["password"].value_or(std::string()), pw);

  c.unlock_pin = "1111";
  ASSERT_TRUE(Config2::store(c));
  EXPECT_NE(stored("unlock_pin"), pin);
  EXPECT_EQ(ps::decrypt_str_or_original(stored("unlock_pin")).value, "1111");
}

TEST_F(SettingsRecord, OverlongSecretIsRefusedAndTheFileKept) {
  write(file(), "serial = 5\n");
  log::Capture cap;
  Config2 c{.socks = Socks5Server{.password = std::string(129, 'p')}};
  EXPECT_FALSE(Config2::store(c));
  EXPECT_EQ(read(file()), "serial = 5\n");
  EXPECT_EQ(cap.count_containing("Failed to store 2 config: "), 1u);
  EXPECT_EQ(cap.count_containing(std::string(129, 'p')), 0u);
}

TEST_F(SettingsRecord, OverlongSecretsDoNotBlockLaterStores) {
  std::string pin(129, 'q');
  write(file(), fmt::format("unlock_pin = '{}'\n[socks]\nproxy = 'h:1'\npassword = '{}'\n", pin, pin));
  log::Capture cap;
  Config2 c = Config2::get();
  EXPECT_EQ(c.unlock_pin, "");
  EXPECT_EQ(c.socks->password, "");
  EXPECT_EQ(read(file()).find(pin), std::string::npos);
  EXPECT_EQ(cap.count_containing(pin), 0u);

  c.unlock_pin = pin;
  EXPECT_FALSE(Config2::set(c));
  EXPECT_EQ(Config2::get().unlock_pin, "");
  Config::set_nat_type(3);
  EXPECT_EQ(parsed()["nat_type"].value_or(0), 3);
}

TEST_F(SettingsRecord, UnreadableFileGivesDefaultsAndIsLogged) {
  write(file(), "socks = 'p'\nserial = 8\n");
  log::Capture cap;
  EXPECT_EQ(Config2::read_file(), Config2{});
  EXPECT_EQ(cap.count(fmt::format("Failed to load config '{}': Bad TOML data", file().string())), 1u);
}

TEST_F(SettingsRecord, SetReportsChangesAndWritesOnlyThen) {
  Config2 current = Config2::get();
  EXPECT_EQ(Config2::set(current), false);
  EXPECT_FALSE(fs::exists(file()));

  current.rendezvous_server = "rs";
  current.options["k"] = "v";
  EXPECT_EQ(Config2::set(current), true);
  EXPECT_EQ(stored("rendezvous_server"), "rs");
  EXPECT_EQ(parsed()["options"]["k"].value_or(std::string()), "v");
  EXPECT_EQ(Config2::get(), current);
}

TEST_F(SettingsRecord, FailedStoreIsReportedAndTheChangeStaysInMemory) {
  Config2 next = Config2::get();
  // A file where the configuration directory should be: nothing can be written.
  write(config_dir(), "");
  next.serial = 12;
  auto r = Config2::set(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(Config::get_serial(), 12);

  fs::remove(config_dir());
  Config::set_nat_type(2);
  EXPECT_EQ(parsed()["serial"].value_or(0), 12);
  EXPECT_EQ(parsed()["nat_type"].value_or(0), 2);
}

TEST_F(SettingsRecord, SerialIsAtLeastThree) {
  struct Case {
    int32_t stored, read;
  } cases[] = {{0, 3}, {3, 3}, {4, 4}, {-5, 3}, {2147483647, 2147483647}};
  for (const auto& c : cases) {
    Config2 next = Config2::get();
    next.serial = c.stored;
    (void)Config2::set(next);
    EXPECT_EQ(Config::get_serial(), c.read) << c.stored;
  }
}

TEST_F(SettingsRecord, NatTypeWritesOnlyOnChange) {
  EXPECT_EQ(Config::get_nat_type(), 0);
  Config::set_nat_type(0);
  EXPECT_FALSE(fs::exists(file()));
  Config::set_nat_type(-7);  // no range check
  EXPECT_EQ(Config::get_nat_type(), -7);
  EXPECT_EQ(parsed()["nat_type"].value_or(0), -7);
}

TEST_F(SettingsRecord, UnlockPin) {
  ASSERT_TRUE(Config2::set_unlock_pin("2468"));
  EXPECT_EQ(Config2::get_unlock_pin(), "2468");
  EXPECT_EQ(ps::decrypt_str_or_original(stored("unlock_pin")).value, "2468");

  forget_file();
  ASSERT_TRUE(Config2::set_unlock_pin("2468"));
  EXPECT_FALSE(fs::exists(file()));

  auto refused = Config2::set_unlock_pin(std::string(129, '1'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Config2::get_unlock_pin(), "2468");
  EXPECT_TRUE(Config2::set_unlock_pin(std::string(128, '1')));
}

TEST_F(SettingsRecord, DisabledUnlockPin) {
  ASSERT_TRUE(Config2::set_unlock_pin("1357"));
  for (std::string value : {"y", "Yes", ""}) {
    BUILTIN_SETTINGS().set("disable-unlock-pin", value);
    EXPECT_FALSE(is_disable_unlock_pin()) << value;
  }
  BUILTIN_SETTINGS().set("disable-unlock-pin", "Y");
  EXPECT_TRUE(is_disable_unlock_pin());
  EXPECT_EQ(Config2::get_unlock_pin(), "");
  EXPECT_TRUE(Config2::set_unlock_pin("0000"));
  EXPECT_EQ(Config2::get().unlock_pin, "1357");
}

}  // namespace
