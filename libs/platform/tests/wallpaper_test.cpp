// The desktop wallpaper library: the method per desktop and the text forms of the
// tools, with a runner that plays the tools.

#include "platform/wallpaper.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "platform/resolutions.h"
#include "temp_home.h"

namespace pl = platform::linux;
using pl::WallpaperDesktop;
using platform_test::FakeRunner;

namespace {

class DesktopEnv {
 public:
  explicit DesktopEnv(const char* value) {
    if (const char* old = std::getenv("XDG_CURRENT_DESKTOP")) old_ = old;
    value ? ::setenv("XDG_CURRENT_DESKTOP", value, 1) : ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  ~DesktopEnv() { old_ ? ::setenv("XDG_CURRENT_DESKTOP", old_->c_str(), 1) : ::unsetenv("XDG_CURRENT_DESKTOP"); }

 private:
  std::optional<std::string> old_;
};

TEST(WallpaperDesktop, ChosenFromTheFirstKnownEntry) {
  struct Case {
    const char* env;
    std::optional<WallpaperDesktop> want;
  } cases[] = {
      {"ubuntu:GNOME", WallpaperDesktop::Gnome},
      {"Budgie:GNOME", WallpaperDesktop::Gnome},
      {"X-Cinnamon", WallpaperDesktop::Cinnamon},
      {"MATE", WallpaperDesktop::Mate},
      {"KDE", WallpaperDesktop::Kde},
      {"XFCE", WallpaperDesktop::Xfce},
      {"LXDE", WallpaperDesktop::Lxde},
      {"Deepin", WallpaperDesktop::Deepin},
      {"sway", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::wallpaper_desktop_for(c.env), c.want) << (c.env ? c.env : "(unset)");
}

TEST(WallpaperText, GvariantStringsRoundTrip) {
  struct Case {
    const char* printed;
    const char* want;
  } ok[] = {
      {"'file:///usr/share/backgrounds/a.jpg'\n", "file:///usr/share/backgrounds/a.jpg"},
      {"''\n", ""},
      {"\"it's\"", "it's"},
      {"'it\\'s \\\\ here'", "it's \\ here"},
      {"'caf\\u00e9 \\U0001F600'", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : ok) {
    auto v = pl::parse_gvariant_string(c.printed);
    ASSERT_TRUE(v.has_value()) << c.printed;
    EXPECT_EQ(*v, c.want) << c.printed;
  }
  for (const char* bad : {"file:///a.jpg", "'unterminated", "'a'b'", "'\\u12'", "'\\ud800'", "'ends\\'", ""}) {
    EXPECT_FALSE(pl::parse_gvariant_string(bad).has_value()) << bad;
  }
  // What we write, gsettings reads back as the same text.
  for (const char* v : {"", "plain", "it's", "back\\slash", "line\nbreak", "\"double\""}) {
    auto back = pl::parse_gvariant_string(pl::gvariant_string_literal(v));
    ASSERT_TRUE(back.has_value()) << v;
    EXPECT_EQ(*back, v);
  }
}

TEST(WallpaperText, ScriptLiteralCannotBeEnded) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"/a.png", "'/a.png'"},
      {"x'; evil(); '", "'x\\'; evil(); \\''"},
      {"a\\b\"c", "'a\\\\b\\\"c'"},
      {"line\nbreak", "'line\\u000abreak'"},
      {"sep\xE2\x80\xA8", "'sep\\u2028'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::script_string_literal(c.value), c.want) << c.value;
}

TEST(Wallpaper, GsettingsDesktops) {
  struct Case {
    const char* env;
    const char* schema_key;
  } cases[] = {
      {"ubuntu:GNOME", "org.gnome.desktop.background picture-uri"},
      {"X-Cinnamon", "org.cinnamon.desktop.background picture-uri"},
      {"MATE", "org.mate.background picture-filename"},
      {"Deepin", "com.deepin.wrap.gnome.desktop.background picture-uri"},
  };
  for (const auto& c : cases) {
    DesktopEnv env(c.env);
    FakeRunner r;
    const std::string key = c.schema_key;
    r.outputs["gsettings get " + key] = "'/pics/it\\'s.png'\n";
    r.outputs["gsettings set " + key + " ''"] = "";
    r.outputs["gsettings set " + key + " '/pics/it\\'s.png'"] = "";
    auto got = pl::get_wallpaper();
    ASSERT_TRUE(got.has_value()) << c.env;
    EXPECT_EQ(*got, "/pics/it's.png");
    EXPECT_TRUE(pl::set_wallpaper("").has_value()) << c.env;
    EXPECT_TRUE(pl::set_wallpaper(*got).has_value()) << c.env;
    // The tool fails: an error, not success.
    auto failed = pl::set_wallpaper("/other.png");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "gsettings set " + key + " failed");
  }
}

TEST(Wallpaper, DarkVariantOnlyOnGnome) {
  {
    DesktopEnv env("MATE");
    FakeRunner r;
    EXPECT_EQ(pl::get_dark_wallpaper(), std::nullopt);
    EXPECT_FALSE(pl::set_dark_wallpaper("").has_value());
    EXPECT_EQ(r.count_calls("gsettings"), 0u);
  }
  {
    DesktopEnv env("ubuntu:GNOME");
    FakeRunner r;
    // An older GNOME without the key.
    EXPECT_EQ(pl::get_dark_wallpaper(), std::nullopt);
    r.outputs["gsettings get org.gnome.desktop.background picture-uri-dark"] = "'file:///dark.png'\n";
    r.outputs["gsettings set org.gnome.desktop.background picture-uri-dark 'file:///dark.png'"] = "";
    EXPECT_EQ(pl::get_dark_wallpaper(), "file:///dark.png");
    EXPECT_TRUE(pl::set_dark_wallpaper("file:///dark.png").has_value());
  }
}

TEST(Wallpaper, KdeAndXfce) {
  {
    DesktopEnv env("KDE");
    FakeRunner r;
    r.outputs["qdbus org.kde.plasmashell /PlasmaShell org.kde.PlasmaShell.evaluateScript " +
              std::string("var d = desktops(); var p = ''; if (d.length > 0 && d[0].wallpaperPlugin == "
                          "'org.kde.image') { d[0].currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General']; "
                          "p = String(d[0].readConfig('Image')); } print(p);")] = "file:///k.png\n";
    auto got = pl::get_wallpaper();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "file:///k.png");
    (void)pl::set_wallpaper("x'y");
    ASSERT_FALSE(r.calls.empty());
    EXPECT_NE(r.calls.back().find("var p = 'x\\'y';"), std::string::npos) << r.calls.back();
  }
  {
    DesktopEnv env("XFCE");
    FakeRunner r;
    r.outputs["xfconf-query --channel=xfce4-desktop --list"] =
        "/backdrop/screen0/monitorHDMI-1/workspace0/image-style\n"
        "/backdrop/screen0/monitorHDMI-1/workspace0/last-image\n"
        "/backdrop/screen0/monitorDP-1/workspace0/last-image\n";
    r.outputs["xfconf-query --channel=xfce4-desktop --property=/backdrop/screen0/monitorHDMI-1/workspace0/last-image"] =
        "/usr/share/backgrounds/xfce/a.png\n";
    for (const char* m : {"HDMI-1", "DP-1"}) {
      r.outputs[std::string("xfconf-query --channel=xfce4-desktop --property=/backdrop/screen0/monitor") + m +
                "/workspace0/last-image --set="] = "";
    }
    auto got = pl::get_wallpaper();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "/usr/share/backgrounds/xfce/a.png");
    EXPECT_TRUE(pl::set_wallpaper("").has_value());
    EXPECT_EQ(r.count_calls("xfconf-query --channel=xfce4-desktop --property="), 3u);
  }
}

class LxdeWallpaper : public test::TempHome {};

TEST_F(LxdeWallpaper, ReadsTheConfigAndSetsThroughPcmanfm) {
  DesktopEnv env("LXDE");
  FakeRunner r;
  EXPECT_FALSE(pl::get_wallpaper().has_value());
  write(home() / ".config/pcmanfm/LXDE/desktop-items-0.conf", "[*]\nwallpaper_mode=crop\nwallpaper=/w/lx.jpg\n");
  auto got = pl::get_wallpaper();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/w/lx.jpg");
  r.outputs["pcmanfm --wallpaper-mode=color"] = "";
  EXPECT_TRUE(pl::set_wallpaper("").has_value());
  // A picture named like an option stays the option's value.
  r.outputs["pcmanfm --set-wallpaper=--help --wallpaper-mode=stretch"] = "";
  EXPECT_TRUE(pl::set_wallpaper("--help").has_value());
}

TEST(Wallpaper, UnsupportedOrUnsetDesktopIsAnError) {
  FakeRunner r;
  {
    DesktopEnv env("sway");
    EXPECT_FALSE(pl::get_wallpaper().has_value());
    EXPECT_FALSE(pl::set_wallpaper("").has_value());
  }
  {
    DesktopEnv env(nullptr);
    auto got = pl::get_wallpaper();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "XDG_CURRENT_DESKTOP is not set");
  }
  EXPECT_TRUE(r.calls.empty());
}

TEST(Wallpaper, RestoreUsesTheLibraryByDefault) {
  DesktopEnv env("GNOME");
  FakeRunner r;
  pl::set_wallpaper_setter({});
  pl::WallpaperRemover{"file:///a.png", "file:///b.png"}.restore();
  EXPECT_EQ(r.count_calls("gsettings set org.gnome.desktop.background picture-uri 'file:///a.png'"), 1u);
  EXPECT_EQ(r.count_calls("gsettings set org.gnome.desktop.background picture-uri-dark 'file:///b.png'"), 1u);
}

}  // namespace
