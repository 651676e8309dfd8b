// The wallpaper replaced after login and put back, with gsettings played by a
// fake command runner.

#include "server/desktop/desktop_prep.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace server::desktop_prep;
using platform_test::FakeRunner;
using wyq_common::config::Config;

constexpr const char* kGet = "gsettings get org.gnome.desktop.background picture-uri";
constexpr const char* kGetDark = "gsettings get org.gnome.desktop.background picture-uri-dark";
constexpr const char* kSet = "gsettings set org.gnome.desktop.background picture-uri ";
constexpr const char* kSetDark = "gsettings set org.gnome.desktop.background picture-uri-dark ";

class WallpaperPrep : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    if (const char* old = std::getenv("XDG_CURRENT_DESKTOP")) old_desktop_ = old;
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    ASSERT_TRUE(Config::set_option("allow-remove-wallpaper", "Y"));
    for (const char* set : {kSet, kSetDark}) runner_.outputs[std::string(set) + "''"] = "";
  }
  void TearDown() override {
    WALLPAPER_REMOVER().set(std::nullopt);
    old_desktop_ ? ::setenv("XDG_CURRENT_DESKTOP", old_desktop_->c_str(), 1) : ::unsetenv("XDG_CURRENT_DESKTOP");
    test::TempHome::TearDown();
  }
  std::optional<platform::linux::WallpaperRemover> stored() { return WALLPAPER_REMOVER().get(); }
  void pictures(const char* light, const char* dark) {
    runner_.outputs[kGet] = light;
    runner_.outputs[kGetDark] = dark;
  }

  FakeRunner runner_;
  std::optional<std::string> old_desktop_;
};

TEST_F(WallpaperPrep, SavesBothPicturesOnceAndRestoresThem) {
  pictures("'file:///a.jpg'\n", "'file:///b.jpg'\n");
  wyq_common::log::Capture log;
  remove_wallpaper();
  auto saved = stored();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->old_path, "file:///a.jpg");
  EXPECT_EQ(saved->old_path_dark, "file:///b.jpg");
  EXPECT_EQ(runner_.count_calls(std::string(kSet) + "''"), 1u);
  EXPECT_EQ(runner_.count_calls(std::string(kSetDark) + "''"), 1u);
  EXPECT_EQ(log.count_containing(
                "created wallpaper remover,  old_path: file:///a.jpg, old_path_dark: Some(\"file:///b.jpg\"), elapsed: "),
            1u);

  // A second session: the desktop now shows the plain colour, the first pictures stay saved.
  pictures("''\n", "''\n");
  const size_t calls = runner_.calls.size();
  remove_wallpaper();
  EXPECT_EQ(runner_.calls.size(), calls);
  EXPECT_EQ(stored()->old_path, "file:///a.jpg");

  runner_.outputs[std::string(kSet) + "'file:///a.jpg'"] = "";
  runner_.outputs[std::string(kSetDark) + "'file:///b.jpg'"] = "";
  restore_wallpaper();
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(runner_.count_calls(std::string(kSet) + "'file:///a.jpg'"), 1u);
  EXPECT_EQ(runner_.count_calls(std::string(kSetDark) + "'file:///b.jpg'"), 1u);
}

TEST_F(WallpaperPrep, NothingStoredWhenItCannotReplaceThePicture) {
  struct Case {
    const char* name;
    const char* light;
    const char* dark;  // nullptr: the key is missing
    bool set_fails;
    const char* logged;
  } cases[] = {
      {"solid colour", "''\n", "''\n", false, "create wallpaper remover failed: already solid color"},
      {"solid colour, no dark key", "''\n", nullptr, false, "create wallpaper remover failed: already solid color"},
      {"set fails", "'file:///a.jpg'\n", nullptr, true,
       "create wallpaper remover failed: gsettings set org.gnome.desktop.background picture-uri failed"},
      {"get fails", nullptr, nullptr, false,
       "create wallpaper remover failed: gsettings get org.gnome.desktop.background picture-uri failed"},
  };
  for (const auto& c : cases) {
    runner_.outputs.erase(kGet);
    runner_.outputs.erase(kGetDark);
    if (c.light) runner_.outputs[kGet] = c.light;
    if (c.dark) runner_.outputs[kGetDark] = c.dark;
    if (c.set_fails) runner_.outputs.erase(std::string(kSet) + "''");
    wyq_common::log::Capture log;
    remove_wallpaper();
    EXPECT_FALSE(stored().has_value()) << c.name;
    EXPECT_EQ(log.count(c.logged), 1u) << c.name;
  }
}

TEST_F(WallpaperPrep, OnlyTheExactOptionValueRemovesIt) {
  pictures("'file:///a.jpg'\n", "''\n");
  for (const char* value : {"y", "", "N", "Yes"}) {
    ASSERT_TRUE(Config::set_option("allow-remove-wallpaper", value));
    remove_wallpaper();
    EXPECT_FALSE(stored().has_value()) << value;
  }
  EXPECT_TRUE(runner_.calls.empty());
  // Nothing saved: restoring changes nothing.
  restore_wallpaper();
  EXPECT_TRUE(runner_.calls.empty());
}

}  // namespace
