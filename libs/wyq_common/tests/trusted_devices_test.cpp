#include <chrono>
#include <limits>

#include <gmock/gmock.h>
#include <toml++/toml.h>

#include "config/trusted_devices.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
namespace ps = wyq_common::password_security;
using testing::ElementsAre;
using testing::Field;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TrustedDevice device(std::vector<uint8_t> hwid, int64_t time, std::string id = "1") {
  return TrustedDevice{std::move(hwid), time, std::move(id), "host", "Linux"};
}

auto hwid_is(std::vector<uint8_t> hwid) { return Field(&TrustedDevice::hwid, hwid); }

class TrustedDevices : public test::TempHome {
 protected:
  fs::path file() const { return config_dir() / "Tarnovel2.toml"; }
  std::string sealed_in_file() const {
    return toml::parse(read(file()))["trusted_devices"].value_or(std::string("<none>"));
  }
  std::string json_in_file() const { return ps::decrypt_str_or_original(sealed_in_file()).value; }
  // Puts a sealed text of `json` into Config2 without going through the list operations.
  static void put_sealed(std::string_view json) {
    auto sealed = ps::encrypt_str_or_original(json, ps::kTrustedDevicesMaxLen);
    ASSERT_TRUE(sealed);
    put_raw(*sealed);
  }
  static void put_raw(std::string text) {
    Config2 next = Config2::get();
    next.trusted_devices = std::move(text);
    ASSERT_TRUE(Config2::set(next));
  }
};

TEST(TrustedDevice, ExpiresAfterNinetyDays) {
  const int64_t now = 10'000'000'000;
  EXPECT_FALSE(device({1}, now - kTrustedDeviceLifetimeMs).outdate(now));
  EXPECT_TRUE(device({1}, now - kTrustedDeviceLifetimeMs - 1).outdate(now));
  EXPECT_FALSE(device({1}, now).outdate(now));
  EXPECT_FALSE(device({1}, std::numeric_limits<int64_t>::max()).outdate(now));
  EXPECT_TRUE(device({1}, std::numeric_limits<int64_t>::min()).outdate(now));
}

TEST(TrustedDevicesJson, WrittenForm) {
  std::vector<TrustedDevice> list{TrustedDevice{{0, 255}, -5, "id\"1", "n\\ä", "p\n"}, device({}, 7)};
  EXPECT_EQ(detail::trusted_devices_to_json(list),
            R"([{"hwid":[0,255],"time":-5,"id":"id\"1","name":"n\\ä","platform":"p\n"},)"
            R"({"hwid":[],"time":7,"id":"1","name":"host","platform":"Linux"}])");
  EXPECT_EQ(detail::trusted_devices_to_json({}), "[]");
  auto back = detail::trusted_devices_from_json(detail::trusted_devices_to_json(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

TEST(TrustedDevicesJson, ReaderAcceptsTheOtherForms) {
  const TrustedDevice ab{{'a', 'b'}, 3, "i", "n", "p"};
  struct Case {
    std::string json;
    std::vector<TrustedDevice> expected;
  } cases[] = {
      {" [ ] ", {}},
      {R"([{"platform":"p","name":"n","id":"i","time":3,"hwid":[97,98]}])", {ab}},
      {R"([{"hwid":"ab","x":{"hwid":[1],"deep":[[[{"a":1,"a":2}]]]},"time":3,"id":"i","x":null,"name":"n",)"
       R"("platform":"p"}])",
       {ab}},
      {R"([["ab",3,"i","n","p"],[[97,98],3,"i","n","p"]])", {ab, ab}},
      {R"([{"hwid":[],"time":-9223372036854775808,"id":"","name":"","platform":""}])",
       {TrustedDevice{{}, std::numeric_limits<int64_t>::min(), "", "", ""}}},
  };
  for (const auto& c : cases) {
    auto r = detail::trusted_devices_from_json(c.json);
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(TrustedDevicesJson, ReaderRejectsTheWholeList) {
  const std::string ok = R"({"hwid":[1],"time":3,"id":"i","name":"n","platform":"p"})";
  for (const std::string& json : std::vector<std::string>{
           "",
           "{}",
           "[] x",
           "[" + ok + ",1]",
           "[" + ok + ",[[1],3,\"i\",\"n\"]]",
           R"([[[1],3,"i","n","p","x"]])",
           R"([{"hwid":[1],"time":3,"id":"i","name":"n"}])",
           R"([{"hwid":[1],"hwid":[1],"time":3,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[256],"time":3,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[-1],"time":3,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[[1]],"time":3,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[1.0],"time":3,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[1],"time":3.5,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[1],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])",
           R"([{"hwid":[1],"time":3,"id":null,"name":"n","platform":"p"}])",
           R"([{"hwid":[1],"time":3,"id":5,"name":"n","platform":"p"}])",
           R"([{"hwid":{},"time":3,"id":"i","name":"n","platform":"p"}])",
           "[" + ok,
       }) {
    EXPECT_FALSE(detail::trusted_devices_from_json(json)) << json;
  }
}

TEST_F(TrustedDevices, AddReadAndStoreSealed) {
  const int64_t now = now_ms();
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  Config::add_trusted_device(device({1}, now, "a"));
  Config::add_trusted_device(device({2}, now, "b"));
  Config::add_trusted_device(device({1}, now + 1, "c"));  // trusted again: moves to the end
  EXPECT_THAT(Config::get_trusted_devices(),
              ElementsAre(device({2}, now, "b"), device({1}, now + 1, "c")));
  EXPECT_TRUE(sealed_in_file().starts_with("00"));
  EXPECT_EQ(json_in_file(), Config::get_trusted_devices_json());
  EXPECT_EQ(Config2::get().trusted_devices, sealed_in_file());
}

TEST_F(TrustedDevices, RemoveStoresAgainEvenWhenNothingMatched) {
  const int64_t now = now_ms();
  Config::set_trusted_devices({device({1}, now), device({2}, now), device({3}, now)});
  Config::remove_trusted_devices({{2}, {3}, {9}});
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({1})));

  std::string before = sealed_in_file();
  fs::remove(file());
  Config::remove_trusted_devices({{9}});
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_NE(sealed_in_file(), before);  // a new sealing of the same list
  EXPECT_EQ(json_in_file(), ps::decrypt_str_or_original(before).value);
}

TEST_F(TrustedDevices, ClearingStoresAnEmptySealedList) {
  Config::add_trusted_device(device({1}, now_ms()));
  Config::set_trusted_devices({});
  EXPECT_TRUE(sealed_in_file().starts_with("00"));
  EXPECT_EQ(json_in_file(), "[]");
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_EQ(Config::get_trusted_devices_json(), "[]");
}

TEST_F(TrustedDevices, ExpiredEntriesLeaveAtTheFirstReadAndAtEveryStore) {
  const int64_t now = now_ms();
  const int64_t fresh = now - kTrustedDeviceLifetimeMs + 600'000;
  const int64_t stale = now - kTrustedDeviceLifetimeMs - 1;
  put_sealed(detail::trusted_devices_to_json({device({1}, stale), device({2}, fresh), device({3}, stale)}));
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({2})));
  EXPECT_EQ(json_in_file(), detail::trusted_devices_to_json({device({2}, fresh)}));

  Config::set_trusted_devices({device({4}, stale), device({5}, fresh)});
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({5})));
  EXPECT_EQ(json_in_file(), detail::trusted_devices_to_json({device({5}, fresh)}));
}

TEST_F(TrustedDevices, UnopenedOrBadTextsReadAsEmptyWithoutWriting) {
  const std::string plain = detail::trusted_devices_to_json({device({1}, now_ms())});
  const std::string foreign = "00" + wyq_common::base64_encode(std::vector<uint8_t>(60, 0x5a));
  for (auto put : std::vector<std::function<void()>>{
           [&] { put_raw(plain); }, [&] { put_raw(foreign); }, [&] { put_sealed("[{\"hwid\":1}]"); }}) {
    put();
    fs::remove(file());
    log::Capture cap;
    EXPECT_TRUE(Config::get_trusted_devices().empty());
    EXPECT_FALSE(fs::exists(file()));
    for (const auto& r : cap.records()) {
      if (r.level <= log::Level::Info) ADD_FAILURE() << r.message;
    }
  }
}

TEST_F(TrustedDevices, OversizedListIsRefusedAndThePreviousOneKept) {
  const int64_t now = now_ms();
  Config::set_trusted_devices({device({1}, now)});
  const std::string sealed = Config2::get().trusted_devices;

  TrustedDevice big = device({2}, now);
  big.name.clear();
  size_t overhead = detail::trusted_devices_to_json({big}).size();
  big.name.assign(ps::kTrustedDevicesMaxLen + 1 - overhead, 'n');
  ASSERT_EQ(detail::trusted_devices_to_json({big}).size(), ps::kTrustedDevicesMaxLen + 1);

  log::Capture cap;
  Config::set_trusted_devices({big});
  EXPECT_EQ(cap.count(fmt::format("Trusted devices too large: {}", ps::kTrustedDevicesMaxLen + 1)), 1u);
  EXPECT_EQ(Config2::get().trusted_devices, sealed);
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({1})));

  big.name.pop_back();
  Config::set_trusted_devices({big});
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({2})));
}

TEST_F(TrustedDevices, LoadedCacheIgnoresLaterChangesOfTheRecord) {
  const int64_t now = now_ms();
  put_sealed(detail::trusted_devices_to_json({device({1}, now)}));
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({1})));
  put_sealed(detail::trusted_devices_to_json({device({2}, now)}));
  EXPECT_THAT(Config::get_trusted_devices(), ElementsAre(hwid_is({1})));
}

TEST_F(TrustedDevices, ConcurrentAddsKeepEveryDevice) {
  const int64_t now = now_ms();
  std::vector<std::thread> threads;
  for (uint8_t i = 0; i < 8; ++i) threads.emplace_back([i, now] { Config::add_trusted_device(device({i}, now)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Config::get_trusted_devices().size(), 8u);
  EXPECT_EQ(*detail::trusted_devices_from_json(json_in_file()), Config::get_trusted_devices());
}

}  // namespace
