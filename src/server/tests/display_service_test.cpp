// The synchronised display list and the record of changed resolutions.

#include <gtest/gtest.h>

#include "platform/tests/fake_runner.h"
#include "server/display_service.h"
#include "wyq_common/log.h"

namespace {

using namespace server::display_service;
using kestrel::common::Display;
using kestrel::common::PipeWireDisplay;
using kestrel::common::X11Display;

void reset_state() {
  {
    auto& p = PUBLISHED_DISPLAYS();
    std::lock_guard lock(p.mu);
    p.displays.clear();
    p.is_published = false;
  }
  auto& c = PEER_RESOLUTION_CHANGES();
  std::unique_lock lock(c.mu);
  c.by_name.clear();
}

Display x11(std::string name, int16_t x, int16_t y, uint16_t width, uint16_t height) {
  X11Display d;
  d.name = std::move(name);
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  return d;
}

bool is_published() {
  auto& p = PUBLISHED_DISPLAYS();
  std::lock_guard lock(p.mu);
  return p.is_published;
}

void mark_published() {
  auto& p = PUBLISHED_DISPLAYS();
  std::lock_guard lock(p.mu);
  p.is_published = true;
}

class DisplayService : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
};

TEST_F(DisplayService, X11MonitorsKeepNameGeometryAndTheirSizeAsOriginal) {
  record_resolution_change("DP-1", {2560, 1440}, {1280, 720});
  const std::vector<Display> list{
      x11("HDMI-1", -1920, 0, 1920, 1080),
      x11("DP-1", 0, 120, 1280, 720),
      x11("", 32767, -32768, 65535, 1),
  };
  struct Want {
    std::string name;
    int32_t x, y, width, height, original_w, original_h;
  };
  const std::vector<Want> want{
      {"HDMI-1", -1920, 0, 1920, 1080, 1920, 1080},
      {"DP-1", 0, 120, 1280, 720, 2560, 1440},  // the size before the peer changed it
      {"", 32767, -32768, 65535, 1, 65535, 1},
  };
  const auto got = update_synced_displays(list);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].height, want[i].height);
    EXPECT_EQ(got[i].scale, 1.0);
    EXPECT_TRUE(got[i].online);
    EXPECT_FALSE(got[i].cursor_embedded);
    ASSERT_TRUE(got[i].original_resolution.has());
    EXPECT_EQ(got[i].original_resolution->width, want[i].original_w);
    EXPECT_EQ(got[i].original_resolution->height, want[i].original_h);
  }
  EXPECT_EQ(display_infos(), got);
  EXPECT_FALSE(is_published());
}

TEST_F(DisplayService, PortalStreamsScaleOnlyWhenAsked) {
  struct Case {
    const char* what;
    PipeWireDisplay stream;
    bool scaling;
    int32_t width, height;
    double scale;
    int32_t original_w, original_h;
  };
  const std::vector<Case> cases{
      {"scaled twice", {.width = 1280, .height = 720, .res_width = 2560, .res_height = 1440}, true, 2560, 1440, 2.0,
       1280, 720},
      {"no scaling", {.width = 1280, .height = 720, .res_width = 2560, .res_height = 1440}, false, 2560, 1440, 1.0,
       2560, 1440},
      {"zero portal width", {.width = 0, .height = 0, .res_width = 800, .res_height = 600}, true, 800, 600, 1.0, 800,
       600},
      {"halves round away from zero", {.width = 2, .height = 2, .res_width = 4, .res_height = 3}, true, 4, 3, 2.0, 2,
       2},
      {"frame size keeps its low 32 bits", {.width = 0, .height = 0, .res_width = (1ULL << 32) + 5, .res_height = 7},
       true, 5, 7, 1.0, 5, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = convert_displays({Display{c.stream}}, c.scaling);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "");
    EXPECT_EQ(got[0].width, c.width);
    EXPECT_EQ(got[0].height, c.height);
    EXPECT_EQ(got[0].scale, c.scale);
    EXPECT_EQ(got[0].original_resolution->width, c.original_w);
    EXPECT_EQ(got[0].original_resolution->height, c.original_h);
  }
}

TEST_F(DisplayService, TheListIsReplacedAndUnpublishedOnlyWhenItDiffers) {
  const std::vector<Display> one{x11("HDMI-1", 0, 0, 1920, 1080)};
  const std::vector<Display> moved{x11("HDMI-1", 10, 0, 1920, 1080)};
  const std::vector<Display> two{x11("HDMI-1", 0, 0, 1920, 1080), x11("DP-1", 0, 0, 800, 600)};
  struct Step {
    const char* what;
    const std::vector<Display>* list;
    bool published_after;
  };
  const std::vector<Step> steps{
      {"first list", &one, false}, {"same list", &one, true},  {"moved", &moved, false},
      {"one more", &two, false},   {"fewer", &one, false},     {"same again", &one, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    mark_published();
    const auto got = update_synced_displays(*s.list);
    EXPECT_EQ(is_published(), s.published_after);
    EXPECT_EQ(display_infos(), got);
  }

  // Only the scale differs.
  {
    auto& p = PUBLISHED_DISPLAYS();
    std::lock_guard lock(p.mu);
    p.displays[0].scale = 1.5;
    p.is_published = true;
  }
  update_synced_displays(one);
  EXPECT_FALSE(is_published());
  EXPECT_EQ(display_infos()[0].scale, 1.0);
}

TEST_F(DisplayService, ResolutionChangesKeepTheFirstOriginalAndAreRestoredOnce) {
  platform_test::FakeRunner runner;
  runner.outputs["sh -c xrandr --query | tr -s ' '"] =
      "Screen 0: minimum 8 x 8, current 1280 x 720, maximum 32767 x 32767\n"
      "HDMI-1 connected primary 800x600+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
      " 1920x1080 60.00 +\n"
      " 800x600 60.00*\n";
  record_resolution_change("HDMI-1", {1920, 1080}, {1280, 720});
  record_resolution_change("HDMI-1", {1280, 720}, {800, 600});
  record_resolution_change("DP-9", {1024, 768}, {640, 480});
  // A nameless display (a Wayland stream) cannot be restored by name: never recorded.
  record_resolution_change("", {1920, 1080}, {800, 600});
  {
    auto& c = PEER_RESOLUTION_CHANGES();
    std::shared_lock lock(c.mu);
    EXPECT_FALSE(c.by_name.contains(""));
    const auto& hdmi = c.by_name.at("HDMI-1");
    EXPECT_EQ(hdmi.original, (ResolutionPair{1920, 1080}));
    EXPECT_EQ(hdmi.changed, (ResolutionPair{800, 600}));
  }

  wyq_common::log::Capture logs;
  restore_changed_resolutions();
  EXPECT_EQ(runner.started, std::vector<std::string>{"xrandr --output HDMI-1 --mode 1920x1080"});
  EXPECT_EQ(logs.count("Restore resolution of display 'HDMI-1' to (1920, 1080)"), 1u);
  // A display xrandr does not list fails alone; the others are still restored.
  EXPECT_EQ(logs.count("Failed to restore resolution of display 'DP-9' to (1024,768): Failed to find current "
                       "resolution for DP-9"),
            1u);
  {
    auto& c = PEER_RESOLUTION_CHANGES();
    std::shared_lock lock(c.mu);
    EXPECT_TRUE(c.by_name.empty());
  }
  restore_changed_resolutions();
  EXPECT_EQ(runner.started.size(), 1u);
}

}  // namespace
