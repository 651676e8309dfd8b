#pragma once

// Stand-ins for the window toolkit, the presenter and the font, so that the
// overlay's handler and drawing run on memory buffers with the test's clock.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "whiteboard/linux/overlay.h"

namespace whiteboard_test {

using namespace whiteboard::linux;
using whiteboard::Cursor;
using whiteboard::CustomEvent;
using whiteboard::EventPair;

// 2048 units per em, ascender 1900, descender −500. Every ASCII letter but '?' is a
// 1000-unit square from (100, 0) with an advance of 1200; glyph 0 (the missing-glyph
// box) advances 600 and has no outline; ' ' has an advance and no outline.
class SquareFont final : public FontFace {
 public:
  std::optional<uint32_t> glyph_index(char32_t c) const override {
    if (c < 128 && c != '?') return static_cast<uint32_t>(c);
    return std::nullopt;
  }
  std::optional<float> advance(uint32_t glyph) const override { return glyph == 0 ? 600.f : 1200.f; }
  float ascender() const override { return 1900; }
  float descender() const override { return -500; }
  float units_per_em() const override { return 2048; }
  bool outline(uint32_t glyph, OutlineSink& sink) const override {
    if (glyph == 0 || glyph == ' ') return false;
    sink.move_to(100, 0);
    sink.line_to(1100, 0);
    sink.line_to(1100, 1000);
    sink.line_to(100, 1000);
    sink.close();
    return true;
  }
};

class MemorySurface final : public Surface {
 public:
  Blending blending() const override { return mode; }
  wyq_common::Result<void> resize(uint32_t width, uint32_t height) override {
    if (fail_resize) return wyq_common::make_error("resize refused");
    // A new buffer holds garbage the first frame must clear; the same size keeps it.
    if (width != width_ || height != height_) pixels.assign(static_cast<size_t>(width) * height, 0xDEADBEEF);
    width_ = width;
    height_ = height;
    return {};
  }
  wyq_common::Result<std::span<uint32_t>> buffer() override { return std::span<uint32_t>(pixels); }
  wyq_common::Result<void> present(const DrawnBoxes& drawn) override {
    ++presents;
    last_drawn = drawn;
    if (fail_present) return wyq_common::make_error("server gone");
    return {};
  }
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width_ + x]; }
  uint32_t width() const { return width_; }

  std::vector<uint32_t> pixels;
  Blending mode = Blending::Alpha;
  int presents = 0;
  DrawnBoxes last_drawn;
  bool fail_resize = false;
  bool fail_present = false;

 private:
  uint32_t width_ = 0, height_ = 0;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(uint64_t id, uint32_t width, uint32_t height) : id_(id), width_(width), height_(height) {}
  uint64_t id() const override { return id_; }
  std::pair<uint32_t, uint32_t> inner_size() const override { return {width_, height_}; }
  void request_redraw() override { ++redraw_requests; }
  ClickThrough set_click_through() override {
    ++click_through_calls;
    return click_through;
  }

  int redraw_requests = 0;
  int click_through_calls = 0;
  ClickThrough click_through = ClickThrough::Done;

 private:
  uint64_t id_;
  uint32_t width_, height_;
};

class FakeLoop final : public RunningLoop {
 public:
  wyq_common::Result<std::shared_ptr<Window>> create_window(const WindowAttributes& a) override {
    made.push_back(a);
    if (fail_create) return wyq_common::make_error("no visual");
    auto w = std::make_shared<FakeWindow>(made.size(), a.width, a.height);
    w->click_through = click_through;
    windows.push_back(w);
    return w;
  }
  void exit(int code) override { exit_code = code; }
  void wake_at(MonoTime at) override {
    if (!wake || at < *wake) wake = at;
  }

  std::vector<WindowAttributes> made;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::optional<int> exit_code;
  std::optional<MonoTime> wake;
  bool fail_create = false;
  ClickThrough click_through = ClickThrough::Done;
};

// Hands out memory surfaces and keeps a view of each.
class MemoryContext final : public Context {
 public:
  explicit MemoryContext(std::vector<MemorySurface*>* made, bool fail = false) : made_(made), fail_(fail) {}
  wyq_common::Result<std::unique_ptr<Surface>> make_surface(const std::shared_ptr<Window>&) override {
    if (fail_) return wyq_common::make_error("no shared memory");
    auto s = std::make_unique<MemorySurface>();
    made_->push_back(s.get());
    return s;
  }

 private:
  std::vector<MemorySurface*>* made_;
  bool fail_;
};

// A clock the test moves.
struct TestClock {
  MonoTime now = MonoTime(std::chrono::seconds(1000));
  void advance(std::chrono::nanoseconds d) { now += d; }
};

}  // namespace whiteboard_test
