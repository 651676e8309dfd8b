#include <gmock/gmock.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/user_default_config.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
using namespace std::chrono_literals;

TEST(UserDefaultChecks, FoundValuesAreCheckedPerKey) {
  struct Case {
    std::string key;
    std::optional<std::string> value;  // none: no layer holds the key
    std::string expected;
  } cases[] = {
      {"view_style", "adaptive", "adaptive"},
      {"view_style", "original", "original"},
      {"view_style", "Adaptive", "original"},
      {"view_style", "", "original"},
      {"view_style", std::nullopt, "original"},
      {"scroll_style", "scrollbar", "scrollbar"},
      {"scroll_style", "x", "scrollauto"},
      {"image_quality", "custom", "custom"},
      {"image_quality", std::nullopt, "balanced"},
      {"enable-file-copy-paste", "N", "N"},
      {"enable-file-copy-paste", "", ""},
      {"enable-file-copy-paste", "Y", "Y"},
      {"enable-file-copy-paste", "n", "Y"},
      {"enable-file-copy-paste", "yes", "Y"},
      {"enable-file-copy-paste", std::nullopt, "Y"},
      {"codec-preference", "h265", "h265"},
      {"codec-preference", "H265", "auto"},
      {"custom-fps", "60", "60"},
      {"custom-fps", "5", "5"},
      {"custom-fps", "120.0", "120"},
      {"custom-fps", "6e1", "60"},
      {"custom-fps", "060", "60"},
      {"custom-fps", "+60", "60"},
      {"custom-fps", "7.5", "7.5"},
      {"custom-fps", "4.9", "30"},
      {"custom-fps", "121", "30"},
      {"custom-fps", "NaN", "30"},
      {"custom-fps", "inf", "30"},
      {"custom-fps", " 60", "30"},
      {"custom-fps", "+-60", "30"},
      {"custom-fps", "abc", "30"},
      {"custom-fps", std::nullopt, "30"},
      {"custom_image_quality", "4095", "4095"},
      {"custom_image_quality", "4096", "50"},
      {"custom_image_quality", "10", "10"},
      {"custom_image_quality", "9.99", "50"},
      {"trackpad-speed", "10", "10"},
      {"trackpad-speed", "1000", "1000"},
      {"trackpad-speed", "9", "100"},
      {"trackpad-speed", "1001", "100"},
      {"trackpad-speed", "50.0", "100"},
      {"trackpad-speed", "-50", "100"},
      {"trackpad-speed", "+", "100"},
      {"trackpad-speed", "", "100"},
      {"trackpad-speed", "+50", "50"},
      {"trackpad-speed", "050", "50"},
      {"trackpad-speed", "2147483648", "100"},
      {"trackpad-speed", std::nullopt, "100"},
      {"edge-scroll-edge-thickness", "20", "20"},
      {"edge-scroll-edge-thickness", "150", "150"},
      {"edge-scroll-edge-thickness", "19", "100"},
      {"edge-scroll-edge-thickness", "151", "100"},
      // The other separator makes an ordinary, unchecked key.
      {"view-style", "Adaptive", "Adaptive"},
      {"custom_fps", "999", "999"},
      {"edge_scroll_edge_thickness", std::nullopt, ""},
      {"show_remote_cursor", "Y", "Y"},
      {"zoom-cursor", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    UserDefaultConfig record;
    if (c.value) record.options[c.key] = *c.value;
    EXPECT_EQ(record.checked(c.key), c.expected) << c.key << " = " << c.value.value_or("<absent>");
  }
}

TEST(UserDefaultChecks, LayersAreJudgedByTheFirstThatHoldsTheKey) {
  OVERRIDE_DISPLAY_SETTINGS().set("view_style", "bogus");
  OVERRIDE_DISPLAY_SETTINGS().set("i444", "");
  DEFAULT_DISPLAY_SETTINGS().set("i444", "Y");
  DEFAULT_DISPLAY_SETTINGS().set("custom-fps", "90");
  DEFAULT_DISPLAY_SETTINGS().set("zoom-cursor", "Y");
  UserDefaultConfig record{{{"view_style", "adaptive"}, {"custom-fps", "45"}}};
  // The forced value fails its check: the key's default, not the file's value.
  EXPECT_EQ(record.checked("view_style"), "original");
  // An empty value hides the later layers.
  EXPECT_EQ(record.checked("i444"), "");
  EXPECT_EQ(record.checked("custom-fps"), "45");
  EXPECT_EQ(record.checked("zoom-cursor"), "Y");
}

TEST(UserDefaultFile, OnlyATableOfStringsContributes) {
  struct Case {
    std::string toml;
    UserDefaultConfig expected;
  } cases[] = {
      {"[options]\ncustom-fps = '60'\nview_style = 'adaptive'",
       {{{"custom-fps", "60"}, {"view_style", "adaptive"}}}},
      {"\xEF\xBB\xBFoptions = { i444 = 'Y' }", {{{"i444", "Y"}}}},
      {"[options]\ncustom-fps = '60'\ntrackpad-speed = 50", {}},
      {"options = 'x'\nview_style = 'adaptive'", {}},
      {"view_style = 'adaptive'\n[other]\na = 'b'", {}},
  };
  for (const auto& c : cases) {
    auto r = UserDefaultConfig::from_toml(c.toml);
    ASSERT_TRUE(r) << c.toml;
    EXPECT_EQ(*r, c.expected) << c.toml;
  }
  EXPECT_FALSE(UserDefaultConfig::from_toml("options = ["));
}

class UserDefaults : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    detail::set_user_default_clock([this] { return now_; });
  }
  // The clock reads this fixture: the next test in the process gets the steady one.
  void TearDown() override {
    detail::set_user_default_clock({});
    TempHome::TearDown();
  }
  fs::path file() const { return config_dir() / "Tarnovel_default.toml"; }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(UserDefaults, FileIsReadAgainOnlyAfterMoreThanASecond) {
  write(file(), "[options]\ncustom-fps = '60'\nzoom-cursor = 'Y'\n");
  EXPECT_EQ(UserDefaultConfig::get("custom-fps"), "60");
  write(file(), "[options]\ncustom-fps = '90'\n");
  now_ += 1s;
  EXPECT_EQ(UserDefaultConfig::get("custom-fps"), "60");
  EXPECT_EQ(UserDefaultConfig::get("zoom-cursor"), "Y");
  now_ += 1ns;
  EXPECT_EQ(UserDefaultConfig::get("custom-fps"), "90");
  EXPECT_EQ(UserDefaultConfig::get("zoom-cursor"), "");
  // A file that has gone gives the empty record at the next reload, silently.
  fs::remove(file());
  log::Capture cap;
  now_ += 2s;
  EXPECT_EQ(UserDefaultConfig::get("custom-fps"), "30");
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(UserDefaults, BadFileIsLoggedAtMostOncePerReload) {
  write(file(), "options = [");
  log::Capture cap;
  const std::string message =
      "Failed to load config '" + file().string() + "': Bad TOML data";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(UserDefaultConfig::get("view_style"), "original");
  EXPECT_EQ(cap.count(message), 1u);
  now_ += 1500ms;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(UserDefaultConfig::get("image_quality"), "balanced");
  EXPECT_EQ(cap.count(message), 2u);
}

TEST_F(UserDefaults, MissingFileIsSilentAndTheBuildMapsStillAnswer) {
  DEFAULT_DISPLAY_SETTINGS().set("collapse_toolbar", "Y");
  log::Capture cap;
  EXPECT_EQ(UserDefaultConfig::get("collapse_toolbar"), "Y");
  EXPECT_EQ(UserDefaultConfig::get("trackpad-speed"), "100");
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
