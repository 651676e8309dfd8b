#include "platform/resolutions.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_capture.h"

namespace pl = platform::linux;
using platform_test::FakeRunner;

namespace {

// xrandr --query | tr -s ' ' as recorded on a machine with two outputs.
constexpr const char* kQuery =
    "Screen 0: minimum 8 x 8, current 3200 x 1080, maximum 32767 x 32767\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    " 1920x1080 60.00*+ 50.00 \n"
    " 1280x1024 75.02 60.02 \n"
    " 1920x1080 59.94 \n"
    "DP-1 connected 1280x1024+1920+0 (normal left inverted right x axis y axis) 338mm x 270mm\n"
    " 1280x1024 60.02*+\n"
    " 1024x768 60.00 \n"
    "DP-2 disconnected (normal left inverted right x axis y axis)\n";

void record(FakeRunner& r) { r.outputs["sh -c xrandr --query | tr -s ' '"] = kQuery; }

TEST(DisplayResolutions, ModesOfTheOutput) {
  FakeRunner r;
  record(r);
  EXPECT_EQ(pl::display_resolutions("HDMI-1"), (std::vector<pl::Resolution>{{1920, 1080}, {1280, 1024}}));
  EXPECT_EQ(pl::display_resolutions("DP-1"), (std::vector<pl::Resolution>{{1280, 1024}, {1024, 768}}));
  EXPECT_TRUE(pl::display_resolutions("DP-2").empty());
  EXPECT_TRUE(pl::display_resolutions("HDMI-1(").empty());
}

TEST(DisplayResolutions, TheOutputNameIsMatchedLiterally) {
  FakeRunner r;
  record(r);
  // Each of these would match an output's line if it were read as a pattern.
  for (const char* name : {".*", "HDMI.1", "(?s).*DP-1", "HDMI-1|DP-1", "\\S+"}) {
    EXPECT_TRUE(pl::display_resolutions(name).empty()) << name;
    EXPECT_FALSE(platform::change_resolution(name, 800, 600).has_value()) << name;
  }
  EXPECT_TRUE(r.started.empty());
}

TEST(ChangeResolution, SizesOutOfBoundsRunNothing) {
  FakeRunner r;
  record(r);
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 600}, {800, 0}, {16385, 600}, {800, 16385}, {UINT32_MAX, 600}}) {
    EXPECT_FALSE(platform::change_resolution("HDMI-1", w, h).has_value()) << w << "x" << h;
  }
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.started.empty());
  ASSERT_TRUE(platform::change_resolution("HDMI-1", 16384, 16384).has_value());
  EXPECT_EQ(r.started, (std::vector<std::string>{"xrandr --output HDMI-1 --mode 16384x16384"}));
}

TEST(DisplayResolutions, ShellThatCannotStart) {
  FakeRunner r;
  r.missing = {"sh"};
  platform_test::LogCapture logs;
  EXPECT_TRUE(pl::display_resolutions("HDMI-1").empty());
  EXPECT_EQ(logs.count_containing("Failed to run xrandr query, ", platform::LogLevel::Error), 1u);
}

TEST(ChangeResolution, StartsXrandrOnlyForAnotherMode) {
  FakeRunner r;
  record(r);
  platform_test::LogCapture logs;
  ASSERT_TRUE(platform::change_resolution("HDMI-1", 1920, 1080).has_value());
  EXPECT_TRUE(r.started.empty());
  EXPECT_TRUE(logs.all().empty());
  ASSERT_TRUE(platform::change_resolution("HDMI-1", 1280, 1024).has_value());
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.started[0], "xrandr --output HDMI-1 --mode 1280x1024");
  EXPECT_EQ(logs.count("Change resolution of 'HDMI-1' to (1280,1024)"), 1u);
  auto missing = platform::change_resolution("DP-2", 800, 600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to find current resolution for DP-2");
  EXPECT_FALSE(platform::change_resolution("HDMI-1(", 800, 600).has_value());
}

TEST(WallpaperRemover, RestoresWhatWasSaved) {
  std::vector<std::string> set;
  pl::set_wallpaper_setter({[&](const std::string& p) -> wyq_common::Result<void> {
                              set.push_back("light " + p);
                              return {};
                            },
                            [&](const std::string& p) -> wyq_common::Result<void> {
                              set.push_back("dark " + p);
                              return wyq_common::make_error("no dark variant");
                            }});
  platform_test::LogCapture logs;
  pl::WallpaperRemover{"/a.png", std::nullopt}.restore();
  EXPECT_EQ(set, (std::vector<std::string>{"light /a.png"}));
  pl::WallpaperRemover{"/a.png", "/b.png"}.restore();
  EXPECT_EQ(set.back(), "dark /b.png");
  EXPECT_EQ(logs.count_containing("no dark variant, ", platform::LogLevel::Debug), 1u);
  pl::set_wallpaper_setter({});
}

}  // namespace
