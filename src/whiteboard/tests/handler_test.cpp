// The overlay's event handler with a fake loop, windows and surfaces: the window it
// makes, how events change its cursors and marks, and when it draws.

#include <limits>

#include <gtest/gtest.h>

#include "overlay_fakes.h"
#include "wyq_common/log.h"

namespace whiteboard_test {
namespace {

using namespace std::chrono_literals;

// Drives handle_event with fakes in place of the loop, windows and surfaces. The app's callbacks
// capture this and the context keeps a pointer to surfaces, so an Overlay must stay where it was
// built.
struct Overlay {
  TestClock clock;
  FakeLoop loop;
  // Views that own nothing: the context adds one for each surface it hands out, and a pointer is
  // good only while the app keeps that surface.
  std::vector<MemorySurface*> surfaces;
  WhiteboardApp app;
  // Read when the app asks for the displays, so a test can replace the list after construction but
  // must do so before start().
  std::vector<DisplayRect> displays = {{0, 0, 400, 300}};

  Overlay() {
    app.context = std::make_unique<MemoryContext>(&surfaces);
    app.displays = [this]() -> wyq_common::Result<std::vector<DisplayRect>> { return displays; };
    app.clock = [this] { return clock.now; };
  }
  void notify(Notification n) { handle_event(app, std::move(n), loop); }
  void start() { notify(notice::Resumed{}); }
  void send(EventPair pair) { notify(notice::User{std::move(pair)}); }
  // Sends a cursor event in screen coordinates. With btns other than 0 the same event also leaves
  // a click mark.
  void move(std::string key, float x, float y, int32_t btns = 0, std::string text = "anna") {
    send(whiteboard::cursor_event(std::move(key), Cursor{x, y, 0xFF00FF00, btns, std::move(text)}));
  }
  // The loop's fake of the first window, while record() is the app's own entry for it. Both throw
  // when there is none, as after a failed creation.
  FakeWindow& window() { return *loop.windows.at(0); }
  OverlayWindow& record() { return app.windows.at(0); }
  // The redraws the loop would deliver now.
  void deliver_redraws() {
    // The fake window only counts requests. The count drops after the notice is handled, so a
    // request made during handling is delivered in the same call.
    for (auto& w : loop.windows) {
      for (; w->redraw_requests > 0; --w->redraw_requests) notify(notice::RedrawRequested{w->id()});
    }
  }
};

// The box runs from the smallest left and top to the farthest right and bottom edges. In the first
// case the second display ends at 1920 + 1280 = 3200, and its height of 1024 does not lower the
// 1080. With no displays the result is still 1 by 1, never empty.
TEST(OverlayWindowGeometry, BoundingBoxOfTheDisplays) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    std::vector<DisplayRect> displays;
    DisplayRect box;
  } cases[] = {
      {{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {0, 0, 3200, 1080}},
      {{{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}}, {-1920, 0, 3840, 1080}},
      {{{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}}, {0, 0, 1920, 2160}},
      {{}, {kMax, kMax, 1, 1}},
  };
  for (const auto& c : cases) {
    const DisplayRect b = bounding_rect(c.displays);
    EXPECT_EQ(b.x, c.box.x);
    EXPECT_EQ(b.y, c.box.y);
    EXPECT_EQ(b.width, c.box.width);
    EXPECT_EQ(b.height, c.box.height);
  }
}

TEST(OverlayHandler, ResumptionMakesOneClickThroughDockWindowOverAllDisplays) {
  Overlay o;
  o.displays = {{-1920, 0, 1920, 1080}, {0, 0, 1280, 1024}};
  o.start();
  // Stops the test here if no window was made, before made[0] is read.
  ASSERT_EQ(o.loop.made.size(), 1u);
  const WindowAttributes& a = o.loop.made[0];
  EXPECT_EQ(a.title, "Tarnovel whiteboard");
  EXPECT_EQ(a.x, -1920);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.width, 3200u);
  EXPECT_EQ(a.height, 1080u);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_TRUE(a.transparent);
  EXPECT_TRUE(a.always_on_top);
  EXPECT_FALSE(a.decorations);
  EXPECT_EQ(a.x11_window_type, "_NET_WM_WINDOW_TYPE_DOCK");
  EXPECT_EQ(o.window().click_through_calls, 1);
  ASSERT_EQ(o.app.windows.size(), 1u);
  EXPECT_FALSE(o.app.exit_requested);
}

// A null region is the one failure that keeps the window and goes on. The others ask for an exit
// and leave no window record, even when the loop had already made the window, as in the "wayland"
// and "surface" cases.
TEST(OverlayHandler, WindowCreationFailures) {
  struct Case {
    const char* name;
    std::function<void(Overlay&)> arrange;
    const char* logged;  // nullptr: nothing logged
    bool exits;
    size_t windows;
  } cases[] = {
      {"displays",
       [](Overlay& o) {
         o.app.displays = [] {
           return wyq_common::Result<std::vector<DisplayRect>>(wyq_common::make_error("no X server"));
         };
       },
       "Failed to get displays rect: no X server", true, 0},
      {"window", [](Overlay& o) { o.loop.fail_create = true; }, "Failed to create window: no visual", true, 0},
      {"null region", [](Overlay& o) { o.loop.click_through = ClickThrough::NullRegion; },
       "XFixesCreateRegion failed: returned null region", false, 1},
      {"wayland", [](Overlay& o) { o.loop.click_through = ClickThrough::Unsupported; },
       "Unsupported windowing system for shape extension", true, 0},
      {"no context", [](Overlay& o) { o.app.context.reset(); }, nullptr, true, 0},
      {"surface", [](Overlay& o) { o.app.context = std::make_unique<MemoryContext>(&o.surfaces, true); },
       "Failed to create surface: no shared memory", true, 0},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case: "no context" expects no records at all, so messages of
    // earlier cases must not carry over.
    wyq_common::log::Capture logs;
    Overlay o;
    // Has to come before start(), because the handler meets the displays, the loop's settings and
    // the context while it handles Resumed.
    c.arrange(o);
    o.start();
    EXPECT_EQ(o.app.exit_requested, c.exits) << c.name;
    EXPECT_EQ(o.app.windows.size(), c.windows) << c.name;
    if (c.logged != nullptr) {
      EXPECT_EQ(logs.count(c.logged), 1u) << c.name;
    } else {
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
    // A failure only sets exit_requested; the loop is told to exit at this notice, with code 0
    // even after an error.
    o.notify(notice::AboutToWait{});
    EXPECT_EQ(o.loop.exit_code, c.exits ? std::optional<int>(0) : std::nullopt) << c.name;
  }
}

TEST(OverlayHandler, CursorsMarksAndClearsPerPeer) {
  Overlay o;
  o.move("1-cursor", 5, 5, 1, "early");  // before any window: dropped
  o.start();
  EXPECT_TRUE(o.record().cursors.empty());
  // Baseline that leaves out the redraws start() asked for itself.
  const int before = o.window().redraw_requests;

  o.move("3-cursor", 100, 200.5f);
  o.move("4-cursor", 10, 20, 0, "bruno");
  o.move("3-cursor", 110, 210, 1);
  o.move("3-cursor", 110, 210, -1);  // any nonzero value is a click, also in place
  ASSERT_EQ(o.record().cursors.size(), 2u);
  EXPECT_EQ(o.record().cursors["3-cursor"].x, 110);
  EXPECT_EQ(o.record().cursors["4-cursor"].text, "bruno");
  // Four moves but two marks: only those with btns 1 and -1 count as clicks.
  ASSERT_EQ(o.record().clicks.size(), 2u);
  EXPECT_EQ(o.record().clicks[0].time, o.clock.now);
  // No redraw is delivered in this test, so no earlier frame makes a move wait for the frame
  // interval and each of the four asks at once.
  EXPECT_EQ(o.window().redraw_requests - before, 4);

  // Clear takes that peer's arrow away and redraws; the marks stay to fade.
  o.send(whiteboard::clear_event("3-cursor"));
  EXPECT_EQ(o.record().cursors.count("3-cursor"), 0u);
  EXPECT_EQ(o.record().cursors.count("4-cursor"), 1u);
  EXPECT_EQ(o.record().clicks.size(), 2u);
  EXPECT_EQ(o.window().redraw_requests - before, 5);
  // A peer without an arrow changes nothing on screen, so no redraw is requested.
  o.send(whiteboard::clear_event("9-cursor"));
  EXPECT_EQ(o.window().redraw_requests - before, 5);

  // Exit ends the loop at the next about-to-wait, which then draws nothing more.
  o.send(whiteboard::exit_event());
  EXPECT_TRUE(o.app.exit_requested);
  // Events are still applied between the exit request and the end of the loop.
  o.move("4-cursor", 1, 2);
  EXPECT_EQ(o.record().cursors["4-cursor"].x, 1);
  // Clears the request made by the move above. The two marks are still alive, since the clock has
  // not moved, so a count of 0 after the notice shows that the exit comes before any further
  // frames.
  o.window().redraw_requests = 0;
  o.notify(notice::AboutToWait{});
  EXPECT_EQ(o.loop.exit_code, 0);
  EXPECT_EQ(o.window().redraw_requests, 0);
  o.notify(notice::LoopExiting{});
  // The end of the loop releases the context, while the window records stay.
  EXPECT_EQ(o.app.context, nullptr);
  EXPECT_EQ(o.app.windows.size(), 1u);
}

// The box of both displays starts at (-1920, -200), which is where the buffer's pixel (0, 0) lies.
// A cursor at (-1900, 0) is therefore stored as (-1900 + 1920, 0 + 200) = (20, 200), and its mark
// gets the same position.
TEST(OverlayHandler, PositionsAreTakenRelativeToTheWindowOrigin) {
  Overlay o;
  o.displays = {{-1920, -200, 1920, 1080}, {0, 0, 1920, 1080}};
  o.start();
  o.move("1-cursor", -1900, 0, 1);
  EXPECT_EQ(o.record().cursors["1-cursor"].x, 20);
  EXPECT_EQ(o.record().cursors["1-cursor"].y, 200);
  EXPECT_EQ(o.record().clicks.at(0).x, 20);
  EXPECT_EQ(o.record().clicks.at(0).y, 200);
}

TEST(OverlayHandler, LabelsAndMarksAreCapped) {
  Overlay o;
  o.start();
  std::string long_label;
  for (int i = 0; i < 80; ++i) long_label += "\xC3\xA9";  // é, two bytes each
  o.move("1-cursor", 1, 1, 0, long_label);
  // The label is 160 bytes long and is cut to 128 bytes, not 128 characters; here that is 64 whole
  // two-byte letters.
  EXPECT_EQ(o.record().cursors["1-cursor"].text, long_label.substr(0, 128));
  o.move("1-cursor", 1, 1, 0, "short");
  EXPECT_EQ(o.record().cursors["1-cursor"].text, "short");
  // The clock stands still, so no mark grows old and only the cap can remove any. The oldest go
  // first: the last x is 299 and the first kept is 300 minus the cap.
  for (int i = 0; i < 300; ++i) o.move("1-cursor", static_cast<float>(i), 1, 1);
  ASSERT_EQ(o.record().clicks.size(), kMaxClickMarks);
  EXPECT_EQ(o.record().clicks.front().x, 300 - static_cast<float>(kMaxClickMarks));
  EXPECT_EQ(o.record().clicks.back().x, 299);
}

TEST(OverlayHandler, FramesFollowEventsAtMostSixtyPerSecondAndStopWhenIdle) {
  Overlay o;
  o.start();
  o.deliver_redraws();  // the first, empty frame
  ASSERT_EQ(o.surfaces.size(), 1u);
  EXPECT_EQ(o.surfaces[0]->presents, 1);
  o.notify(notice::AboutToWait{});
  EXPECT_FALSE(o.loop.wake);  // idle: no timer
  EXPECT_EQ(o.window().redraw_requests, 0);

  // A move within the frame interval waits for the interval's end.
  o.clock.advance(5ms);
  o.move("1-cursor", 50, 50);
  o.deliver_redraws();
  // The first frame was drawn 5 ms ago, so the move sets a timer instead of requesting a redraw.
  EXPECT_EQ(o.surfaces[0]->presents, 1);
  ASSERT_TRUE(o.loop.wake);
  EXPECT_EQ(*o.loop.wake, o.clock.now - 5ms + kFrameInterval);
  o.clock.now = *o.loop.wake;
  // The fake loop keeps the earliest wake time, so one that has passed must be cleared by hand or
  // it would hide later ones.
  o.loop.wake.reset();
  o.notify(notice::AboutToWait{});
  o.deliver_redraws();
  EXPECT_EQ(o.surfaces[0]->presents, 2);

  // A click keeps frames coming while its mark lives, one per interval, then none.
  o.clock.advance(40ms);
  o.move("1-cursor", 50, 50, 1);
  o.deliver_redraws();
  int frames = 0;
  // Each round lets the handler ask for a redraw or a timer, jumps the clock to that timer and
  // delivers what is due. The limit of 200 makes a handler that never goes idle fail the frame
  // count instead of hanging the test.
  for (int round = 0; round < 200; ++round) {
    o.loop.wake.reset();
    o.notify(notice::AboutToWait{});
    if (o.window().redraw_requests == 0 && !o.loop.wake) break;
    // The max keeps the clock from running backwards when the wake time has already passed.
    if (o.loop.wake) o.clock.now = std::max(o.clock.now, *o.loop.wake);
    o.notify(notice::AboutToWait{});
    const int presents = o.surfaces[0]->presents;
    o.deliver_redraws();
    frames += o.surfaces[0]->presents - presents;
  }
  EXPECT_TRUE(o.record().clicks.empty());
  // The frame delivered right after the click, before the loop, is not in this count.
  EXPECT_GE(frames, 25);  // 500 ms at 60 per second, give or take the ends
  EXPECT_LE(frames, 32);
  o.loop.wake.reset();
  o.notify(notice::AboutToWait{});
  EXPECT_FALSE(o.loop.wake);
  EXPECT_EQ(o.window().redraw_requests, 0);
}

TEST(OverlayHandler, RedrawOfAnUnknownWindowAndAFailedDrawAreLogged) {
  wyq_common::log::Capture logs;
  Overlay o;
  o.start();
  // Fake windows are numbered from 1 in the order they are made, so 77 matches none.
  o.notify(notice::RedrawRequested{77});
  EXPECT_EQ(logs.count("No window found for id: WindowId(77)"), 1u);
  // Set after start(), since the surface does not exist before then.
  o.surfaces[0]->fail_resize = true;
  o.notify(notice::RedrawRequested{o.window().id()});
  EXPECT_EQ(logs.count("Failed to draw window: Failed to resize surface: resize refused"), 1u);
  o.notify(notice::CloseRequested{o.window().id()});
  EXPECT_TRUE(o.app.exit_requested);
}

}  // namespace
}  // namespace whiteboard_test
