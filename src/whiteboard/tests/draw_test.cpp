// One overlay frame drawn into a memory buffer at a time the test chooses: the
// pixels of marks, arrows and labels as premultiplied 0xAARRGGBB words.

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "overlay_fakes.h"
#include "scoped_env.h"
#include "whiteboard/linux/font.h"
#include "wyq_common/log.h"

namespace whiteboard_test {
namespace {

using namespace std::chrono_literals;

struct Frame {
  OverlayWindow window;
  MemorySurface* surface = nullptr;
  FakeWindow* fake = nullptr;
  explicit Frame(uint32_t width = 400, uint32_t height = 300) {
    auto w = std::make_shared<FakeWindow>(1, width, height);
    fake = w.get();
    window.window = w;
    auto s = std::make_unique<MemorySurface>();
    surface = s.get();
    window.surface = std::move(s);
  }
  void cursor(const std::string& key, float x, float y, uint32_t argb, std::string text = "") {
    window.cursors[key] = Cursor{x, y, argb, 0, std::move(text)};
  }
  wyq_common::Result<void> draw(const FontFace* font, MonoTime now) { return redraw(window, font, now); }
  uint32_t at(int x, int y) const { return surface->at(x, y); }
};

uint32_t alpha(uint32_t word) { return word >> 24; }

TEST(OverlayDraw, ClickMarkGrowsAndFadesOverItsLife) {
  const TestClock clock;
  struct Case {
    std::chrono::milliseconds age;
    uint32_t centre;    // the word at the mark's centre
    uint32_t at_21px;   // alpha 21 px right of it
    uint32_t at_24px;   // alpha 24 px right of it
    size_t marks_left;  // after the frame's pruning
  } cases[] = {
      {0ms, 0, 0, 0, 1},              // radius 0: nothing shows
      {250ms, 0x40401010, 64, 0, 1},  // radius 22.5, alpha 64/255 of red (255, 64, 64)
      {499ms, 0, 0, 0, 1},            // alpha trunc(0.256) = 0 just before its end
      {500ms, 0, 0, 0, 0},            // removed before drawing
      {900ms, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Frame f;
    f.window.clicks.push_back({clock.now - c.age, 200.5f, 150.5f});
    ASSERT_TRUE(f.draw(nullptr, clock.now));
    EXPECT_EQ(f.at(200, 150), c.centre) << c.age.count();
    EXPECT_EQ(alpha(f.at(221, 150)), c.at_21px) << c.age.count();
    EXPECT_EQ(alpha(f.at(224, 150)), c.at_24px) << c.age.count();
    EXPECT_EQ(f.window.clicks.size(), c.marks_left) << c.age.count();
  }
}

// A screen that shows the words as they are (no compositor) would show a fading
// disc as dark red turning black: there the mark is an opaque red ring that widens
// and thins, and no pixel of it is ever partly transparent.
TEST(OverlayDraw, OnAScreenWithoutAlphaTheMarkIsAnOpaqueRing) {
  const TestClock clock;
  for (auto age = 0ms; age < 500ms; age += 25ms) {
    Frame f;
    f.surface->mode = Blending::Opaque;
    f.window.clicks.push_back({clock.now - age, 200.5f, 150.5f});
    ASSERT_TRUE(f.draw(nullptr, clock.now));
    size_t painted = 0;
    for (uint32_t word : f.surface->pixels) {
      if (word == 0) continue;
      ++painted;
      ASSERT_EQ(word, 0xFFFF4040u) << age.count() << " ms";
    }
    if (age >= 25ms) {
      EXPECT_GT(painted, 0u) << age.count() << " ms";
    }
    if (age == 250ms) {
      EXPECT_EQ(f.at(200, 150), 0u);           // a ring, not a disc
      EXPECT_EQ(f.at(222, 150), 0xFFFF4040u);  // at the radius of 22.5 pixels
    }
  }
}

TEST(OverlayDraw, PruningKeepsTheYoungMarksInOrder) {
  const TestClock clock;
  Frame f;
  for (auto age : {700ms, 100ms, 500ms, 20ms}) f.window.clicks.push_back({clock.now - age, float(age.count()), 0});
  ASSERT_TRUE(f.draw(nullptr, clock.now));
  ASSERT_EQ(f.window.clicks.size(), 2u);
  EXPECT_EQ(f.window.clicks[0].x, 100);
  EXPECT_EQ(f.window.clicks[1].x, 20);
}

TEST(OverlayDraw, ArrowInThePeersColourWithABlackOutline) {
  const TestClock clock;
  struct Case {
    uint32_t argb;
    uint32_t inside;  // (x + 4, y + 14): inside the arrow
  } cases[] = {
      {0xFF00FF00, 0xFF00FF00},  // opaque green
      {0xFF0000FF, 0xFF0000FF},  // blue stays blue: the words are not swapped
      {0xFFC03020, 0xFFC03020},
      {0x00FF0000, 0},  // a transparent fill: only the outline shows
  };
  for (const auto& c : cases) {
    Frame f;
    f.cursor("3-cursor", 100.5f, 50.5f, c.argb);
    ASSERT_TRUE(f.draw(nullptr, clock.now));
    EXPECT_EQ(f.at(104, 64), c.inside) << std::hex << c.argb;
    // The left edge runs along x = 100.5: the 1 px outline covers pixel 100 whole.
    EXPECT_EQ(f.at(100, 62), 0xFF000000u) << std::hex << c.argb;
    EXPECT_EQ(f.at(98, 62), 0u);
    EXPECT_EQ(f.at(120, 64), 0u);
  }
}

TEST(OverlayDraw, LabelBoxMetricsFollowTheFace) {
  SquareFont font;
  const double s = 14.0 / 2048;
  const LabelBox empty = label_box(font, 100, 100, U"");
  EXPECT_DOUBLE_EQ(empty.left, 133);
  EXPECT_DOUBLE_EQ(empty.right, 139);
  EXPECT_NEAR(empty.top, 136 - 1900 * s - 3, 1e-9);
  EXPECT_NEAR(empty.top, 120.0, 0.05);
  EXPECT_NEAR(empty.bottom, 142.4, 0.05);
  // A character the face lacks counts with glyph 0's advance.
  const LabelBox missing = label_box(font, 100, 100, U"A?");
  EXPECT_NEAR(missing.right - missing.left, (1200 + 600) * s + 6, 1e-9);
}

TEST(OverlayDraw, LabelIsBlackTextOnAWhiteBoxOnlyWithAFont) {
  const TestClock clock;
  SquareFont font;
  struct Case {
    const FontFace* font;
    std::string text;
    uint32_t box;    // (135, 125): inside the box, left of the text
    uint32_t glyph;  // (140, 133): inside the first glyph's square
  } cases[] = {
      {&font, "A", 0xFFFFFFFF, 0xFF000000},
      {&font, "", 0xFFFFFFFF, 0},            // 6 px wide box, no glyphs
      {&font, "?", 0xFFFFFFFF, 0xFFFFFFFF},  // glyph 0 has no outline here, its advance widens the box
      {nullptr, "A", 0, 0},                  // no font: the arrow alone
  };
  for (const auto& c : cases) {
    Frame f;
    f.cursor("1-cursor", 100, 100, 0xFF2080F0, c.text);
    ASSERT_TRUE(f.draw(c.font, clock.now));
    EXPECT_EQ(f.at(135, 125), c.box) << c.text;
    EXPECT_EQ(f.at(140, 133), c.glyph) << c.text;
  }
}

TEST(OverlayDraw, LabelTextTakesTheArrowColourWhenTheBoxCannotBeBuilt) {
  // A NaN ascender leaves the box without finite edges; the glyphs do not use it.
  class NanAscender final : public FontFace {
   public:
    std::optional<uint32_t> glyph_index(char32_t c) const override { return inner.glyph_index(c); }
    std::optional<float> advance(uint32_t g) const override { return inner.advance(g); }
    float ascender() const override { return std::nanf(""); }
    float descender() const override { return -500; }
    float units_per_em() const override { return 2048; }
    bool outline(uint32_t g, OutlineSink& sink) const override { return inner.outline(g, sink); }
    SquareFont inner;
  } font;
  const TestClock clock;
  Frame f;
  f.cursor("1-cursor", 100, 100, 0xFF2080F0, "A");
  ASSERT_TRUE(f.draw(&font, clock.now));
  EXPECT_EQ(f.at(140, 133), 0xFF2080F0u);
  EXPECT_EQ(f.at(135, 125), 0u);
}

// Every pixel that is not 0 lies in a reported box, also after moves: a frame
// clears only what the last one painted, and nothing of it may stay behind.
TEST(OverlayDraw, DrawnBoxesHoldEveryPaintedPixelAndMovesLeaveNothingBehind) {
  TestClock clock;
  SquareFont font;
  Frame f;
  auto in_a_box = [&](int x, int y) {
    for (const auto& b : f.surface->last_drawn) {
      if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) return true;
    }
    return false;
  };
  auto check = [&](const char* step) -> size_t {
    size_t painted = 0;
    for (int y = 0; y < 300; ++y) {
      for (int x = 0; x < 400; ++x) {
        if (f.at(x, y) == 0) continue;
        ++painted;
        EXPECT_TRUE(in_a_box(x, y)) << step << " " << x << "," << y;
        if (!in_a_box(x, y)) return painted;
      }
    }
    for (const auto& b : f.surface->last_drawn) {
      EXPECT_TRUE(b.x0 >= 0 && b.y0 >= 0 && b.x1 <= 400 && b.y1 <= 300) << step;
    }
    return painted;
  };
  f.cursor("1-cursor", 30, 40, 0xFF00FF00, "AB");
  f.cursor("2-cursor", 380, 280, 0xFFFF0000, "cut at the edge");
  f.window.clicks.push_back({clock.now - 200ms, 10, 10});
  ASSERT_TRUE(f.draw(&font, clock.now));
  EXPECT_GT(check("first"), 500u);
  EXPECT_NE(f.at(34, 54), 0u);
  // The peer moves, the mark fades out: the old places are clear again.
  f.cursor("1-cursor", 200, 100, 0xFF00FF00, "AB");
  clock.advance(400ms);
  ASSERT_TRUE(f.draw(&font, clock.now));
  check("moved");
  EXPECT_EQ(f.at(34, 54), 0u);
  EXPECT_EQ(f.at(10, 30), 0u);
  EXPECT_EQ(f.at(204, 114), 0xFF00FF00u);
  f.window.cursors.clear();
  ASSERT_TRUE(f.draw(&font, clock.now));
  EXPECT_EQ(check("cleared"), 0u);
  EXPECT_TRUE(f.surface->last_drawn.empty());
  // A new buffer's garbage goes at its first frame.
  Frame empty;
  ASSERT_TRUE(empty.draw(&font, clock.now));
  EXPECT_EQ(std::count(empty.surface->pixels.begin(), empty.surface->pixels.end(), 0u), 400 * 300);
}

TEST(OverlayDraw, FailuresOfTheWindowAndThePresenter) {
  const TestClock clock;
  {
    Frame f(0, 50);
    f.window.clicks.push_back({clock.now - 900ms, 1, 1});
    auto r = f.draw(nullptr, clock.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Invalid window size, 0x50");
    EXPECT_EQ(f.surface->presents, 0);
    EXPECT_EQ(f.window.clicks.size(), 1u);  // not pruned before the size is known
  }
  {
    Frame f;
    f.surface->fail_resize = true;
    auto r = f.draw(nullptr, clock.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Failed to resize surface: resize refused");
  }
  {
    // A failed present is logged; the frame still counts and the input stays off.
    wyq_common::log::Capture logs;
    Frame f;
    f.surface->fail_present = true;
    ASSERT_TRUE(f.draw(nullptr, clock.now));
    EXPECT_EQ(logs.count("Failed to present buffer: server gone"), 1u);
    EXPECT_EQ(f.fake->click_through_calls, 1);
  }
}

TEST(OverlayFont, TheSystemMonospaceFaceDrawsALabel) {
  auto font = load_font();
  if (!font) GTEST_SKIP() << "no font installed: " << font.error().what();
  EXPECT_GT((*font)->units_per_em(), 0);
  EXPECT_GT((*font)->ascender(), 0);
  EXPECT_LT((*font)->descender(), 0);
  ASSERT_TRUE((*font)->glyph_index(U'W'));
  EXPECT_FALSE((*font)->glyph_index(U'\U0010FFFD'));
  const TestClock clock;
  Frame f;
  f.cursor("1-cursor", 100, 100, 0xFF2080F0, "WWW");
  ASSERT_TRUE(f.draw(font->get(), clock.now));
  // Dark ink inside the label's line, on white.
  size_t ink = 0;
  for (int y = 122; y < 140; ++y) {
    for (int x = 136; x < 166; ++x) ink += alpha(f.at(x, y)) == 0xFF && (f.at(x, y) & 0xFF) < 0x60 ? 1 : 0;
  }
  EXPECT_GT(ink, 20u);
  EXPECT_EQ(f.at(134, 138), 0xFFFFFFFFu);
}

TEST(OverlayFont, ASystemWithoutFontsAndUnparseableBytes) {
  const std::string conf = ::testing::TempDir() + "wb-empty-fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?><fontconfig><dir>/nonexistent-font-dir</dir></fontconfig>";
  test::ScopedEnv env("FONTCONFIG_FILE", conf);
  auto none = load_font();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "No monospace or sans-serif font found!");
  auto junk = parse_font_face({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}, 0);
  EXPECT_FALSE(junk);
}

}  // namespace
}  // namespace whiteboard_test
