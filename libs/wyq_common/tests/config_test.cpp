#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <toml++/toml.h>

#include "config/internal.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "platform/machine_id.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
namespace ps = wyq_common::password_security;

class DeviceRecord : public test::TempHome {
 protected:
  // Tests point the machine id at files of their HOME; later tests read the real one.
  void TearDown() override {
    platform::machine_id_paths() = saved_machine_id_paths_;
    test::TempHome::TearDown();
  }
  std::vector<std::string> saved_machine_id_paths_ = platform::machine_id_paths();

  fs::path file() const { return config_dir() / "Tarnovel.toml"; }
  toml::table parsed() const { return toml::parse(read(file())); }
  // The store writes a new file and renames it over the old one, so a write,
  // however quick, shows as a new inode.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST(DeviceId, FromLinkLayerAddresses) {
  struct Case {
    std::vector<std::optional<MacAddress>> macs;
    std::optional<std::string> id;
  } cases[] = {
      {{MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "36914261"},
      {{MacAddress{0x52, 0x54, 0xff, 0xff, 0xff, 0xff}}, "536870911"},
      {{MacAddress{0x02, 0x00, 0x20, 0x00, 0x00, 0x00}}, "0"},
      // Loopback (all zero) and entries without an address are skipped.
      {{MacAddress{}, std::nullopt, MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "36914261"},
      {{MacAddress{}, std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gen_id_from_macs(c.macs), c.id);
}

TEST_F(DeviceRecord, ReaderIsLenientPerField) {
  struct Case {
    std::string toml;
    Config expected;
  } cases[] = {
      {"key_pair = [[1], [2], [3]]\nsalt = 's'", Config{.salt = "s"}},
      {"key_pair = [[1, 2]]\nsalt = 's'", Config{.salt = "s"}},
      {"key_pair = [[1, 256], [2]]\nsalt = 's'", Config{.salt = "s"}},
      {"key_pair = [[1, 2], []]", Config{.key_pair = {{1, 2}, {}}}},
      {"key_confirmed = 'true'\nid = 5", Config{}},
      {"key_confirmed = true\nextra = 1\n[keys_confirmed]\na = true\nb = 'x'", Config{.key_confirmed = true}},
      {"[keys_confirmed]\n'h:1' = true", Config{.keys_confirmed = {{"h:1", true}}}},
      {"\xEF\xBB\xBFpassword = 'p'", Config{.password = "p"}},
  };
  for (const auto& c : cases) {
    auto r = Config::from_toml(c.toml);
    ASSERT_TRUE(r) << c.toml;
    EXPECT_EQ(*r, c.expected) << c.toml;
  }
  EXPECT_FALSE(Config::from_toml("salt = 'a'\nsalt = 'b'"));
  EXPECT_FALSE(Config::from_toml("salt = "));
}

TEST_F(DeviceRecord, TomlRoundTrip) {
  Config c{.id = "123", .enc_id = "e", .password = "it's", .salt = "s",
           .key_pair = {{1, 2, 255}, {0}}, .key_confirmed = true,
           .keys_confirmed = {{"a.example:21116", true}, {"b", false}}};
  auto back = Config::from_toml(c.to_toml());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST_F(DeviceRecord, FreshInstallMakesAndSealsAnId) {
  log::Capture cap;
  std::string id = Config::get_id();
  if (id.empty()) GTEST_SKIP() << "no interface with a link-layer address here";
  EXPECT_EQ(cap.count("ID is invalid, generating new one"), 1u);
  auto t = parsed();
  EXPECT_FALSE(t.contains("id"));
  std::string enc = t["enc_id"].value_or(std::string());
  EXPECT_TRUE(enc.starts_with("00"));
  EXPECT_EQ(ps::decrypt_str_or_original(enc).value, id);
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_THAT(entries(config_dir()), testing::ElementsAre("Tarnovel.toml"));
}

TEST_F(DeviceRecord, GeneratedIdSavedInTheBackgroundKeepsALaterChange) {
  save_generated_id_in_background(true);
  std::string id = Config::get_id();
  // Stored while the id's own save may still be under way: neither write may undo the other.
  Config::set_key_confirmed(true);
  wait_for_pending_saves();
  save_generated_id_in_background(false);
  if (id.empty()) GTEST_SKIP() << "no interface with a link-layer address here";
  auto t = parsed();
  EXPECT_EQ(ps::decrypt_str_or_original(t["enc_id"].value_or(std::string())).value, id);
  EXPECT_TRUE(t["key_confirmed"].value_or(false));
}

TEST_F(DeviceRecord, ClearIdOfAnOlderRecordIsKeptAndSealed) {
  write(file(), "id = 'my-id'\nenc_id = ''\nsalt = 'keep'\nunknown = 3\n");
  EXPECT_EQ(Config::get_id(), "my-id");
  std::string text = read(file());
  EXPECT_EQ(text.find("my-id"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  auto t = parsed();
  EXPECT_EQ(ps::decrypt_str_or_original(t["enc_id"].value_or(std::string())).value, "my-id");
  EXPECT_EQ(t["salt"].value_or(std::string()), "keep");
}

TEST_F(DeviceRecord, IdSealedElsewhereIsReplaced) {
  // A sealed text of another device: "00" + Base64 of bytes no key here opens.
  std::vector<uint8_t> foreign(60, 0x5a);
  std::string enc = "00" + wyq_common::base64_encode(foreign);
  write(file(), fmt::format("enc_id = '{}'\n", enc));
  log::Capture cap;
  std::string id = Config::get_id();
  EXPECT_EQ(cap.count("ID is invalid, generating new one"), 1u);
  if (id.empty()) GTEST_SKIP() << "no interface with a link-layer address here";
  EXPECT_NE(parsed()["enc_id"].value_or(std::string()), enc);
}

TEST_F(DeviceRecord, StoreKeepsSealedTextsOfUnchangedSecrets) {
  Config c;
  c.id = "42";
  c.password = "plain-pass";
  ASSERT_TRUE(Config::store(c));
  auto first = parsed();
  std::string enc = first["enc_id"].value_or(std::string());
  std::string pw = first["password"].value_or(std::string());
  EXPECT_TRUE(pw.starts_with("00"));
  EXPECT_EQ(ps::decrypt_str_or_original(pw).value, "plain-pass");

  c.enc_id = enc;
  ASSERT_TRUE(Config::store(c));
  auto second = parsed();
  EXPECT_EQ(second["enc_id"].value_or(std::string()), enc);
  EXPECT_EQ(second["password"].value_or(std::string()), pw);
}

TEST_F(DeviceRecord, StoreHandlesPasswordStorageForms) {
  std::string salt(32, 'a');
  auto storage = permanent_password::make_storage("secret", salt);
  ASSERT_TRUE(storage);
  Config hashed{.password = *storage, .salt = salt};
  ASSERT_TRUE(Config::store(hashed));
  EXPECT_EQ(parsed()["password"].value_or(std::string()), *storage);

  // A hashed storage needs its salt: both are cleared.
  log::Capture cap;
  Config unsalted{.password = *storage, .salt = ""};
  ASSERT_TRUE(Config::store(unsalted));
  EXPECT_EQ(parsed()["password"].value_or(std::string("x")), "");
  EXPECT_EQ(parsed()["salt"].value_or(std::string("x")), "");
  EXPECT_EQ(cap.count_containing("Clearing invalid permanent password storage before storing config: "), 1u);
}

TEST_F(DeviceRecord, OverlongSecretIsRefusedAndTheFileKept) {
  write(file(), "salt = 'old'\n");
  Config c{.id = "1", .password = std::string(129, 'p')};
  EXPECT_FALSE(Config::store(c));
  EXPECT_EQ(read(file()), "salt = 'old'\n");
}

TEST_F(DeviceRecord, SetReportsChangesAndWritesOnlyThen) {
  Config current = Config::get();
  ASSERT_TRUE(Config::set(current));  // make sure the file exists
  auto before = inode();
  auto same = Config::set(current);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(inode(), before);

  current.keys_confirmed["h"] = true;
  auto changed = Config::set(current);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(parsed()["keys_confirmed"]["h"].value_or(false), true);
}

TEST_F(DeviceRecord, IdAndKeyConfirmationsWriteOnlyOnChange) {
  Config::set_id("device-1");
  ASSERT_TRUE(fs::exists(file()));
  auto unchanged = [&](auto&& op) {
    auto before = inode();
    op();
    return inode() == before;
  };
  EXPECT_TRUE(unchanged([] { Config::set_id("device-1"); }));
  EXPECT_TRUE(unchanged([] { Config::set_key_confirmed(false); }));
  EXPECT_TRUE(unchanged([] { Config::set_host_key_confirmed("absent", false); }));

  Config::set_key_confirmed(true);
  Config::set_host_key_confirmed("rs1", true);
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_TRUE(Config::get_host_key_confirmed("rs1"));
  EXPECT_FALSE(Config::get_host_key_confirmed("rs2"));

  EXPECT_FALSE(unchanged([] { Config::set_key_confirmed(false); }));
  EXPECT_FALSE(Config::get_host_key_confirmed("rs1"));
  EXPECT_FALSE(parsed()["keys_confirmed"]["rs1"]);
  EXPECT_EQ(Config::get_id(), "device-1");
}

TEST_F(DeviceRecord, HostNameAsId) {
  BUILTIN_SETTINGS().set("allow-hostname-as-id", "Y");
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string expected = buf;
  std::replace(expected.begin(), expected.end(), ' ', '-');
  EXPECT_EQ(Config::get_auto_id(), expected);

  BUILTIN_SETTINGS().set("allow-hostname-as-id", "y");
  EXPECT_EQ(Config::get_auto_id(), gen_id_from_interfaces());
}

TEST_F(DeviceRecord, UuidFromMachineIdFiles) {
  fs::path a = home() / "dbus-machine-id", b = home() / "etc-machine-id";
  platform::machine_id_paths() = {a.string(), b.string()};
  write(b, "0123456789abcdef0123456789abcdef\n");
  auto uuid = get_uuid();
  EXPECT_EQ(std::string(uuid.begin(), uuid.end()), "0123456789abcdef0123456789abcdef");
  // Cached: a later change of the file is not seen.
  write(b, "ffffffffffffffffffffffffffffffff\n");
  EXPECT_EQ(get_uuid(), uuid);
}

TEST_F(DeviceRecord, UuidFallsBackToThePublicKeyWithoutAUsableMachineId) {
  fs::path a = home() / "dbus-machine-id", b = home() / "etc-machine-id";
  platform::machine_id_paths() = {a.string(), b.string()};
  write(a, "  \n\t\n");  // blank: must not give an all-zero key
  log::Capture cap;
  auto pair = Config::get_key_pair();
  for (int i = 0; i < 35; ++i) EXPECT_EQ(get_uuid(), pair.public_key);
  EXPECT_EQ(pair.public_key.size(), 32u);
  // The store seals the new key pair on a thread of its own, which may have taken
  // one of the 30 turns and not yet written its line.
  for (int i = 0; i < 400 && cap.count_containing("Failed to get machine uid: ") < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cap.count_containing("Failed to get machine uid: "), 30u);
  // Not cached: once a machine id appears it is used.
  write(b, "abc\n");
  auto uuid = get_uuid();
  EXPECT_EQ(std::string(uuid.begin(), uuid.end()), "abc");
}

TEST_F(DeviceRecord, ConcurrentFirstCallersShareOneKeyPair) {
  log::Capture cap;
  KeyPair a, b;
  std::thread t1([&] { a = Config::get_key_pair(); });
  std::thread t2([&] { b = Config::get_key_pair(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.secret_key.size(), 64u);
  EXPECT_TRUE(std::equal(a.public_key.begin(), a.public_key.end(), a.secret_key.begin() + 32));
  EXPECT_EQ(cap.count_containing("Generated new keypair for id: "), 1u);
  // The detached save reaches the file.
  KeyPair stored;
  for (int i = 0; i < 200 && stored.secret_key.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stored = Config::load().key_pair;
  }
  EXPECT_EQ(stored, a);
}

}  // namespace
