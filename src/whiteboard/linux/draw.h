#pragma once

// One overlay frame: fading click marks, an arrow per peer cursor and its name
// label, painted with cairo into a buffer of premultiplied 0xAARRGGBB words
// (cairo's ARGB32, the layout of the X server's 32-bit visual with alpha), so the
// colours go to the painter as they are.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "whiteboard_events/events.h"
#include "wyq_common/error.h"

namespace whiteboard::linux {

using MonoTime = std::chrono::steady_clock::time_point;

// A `Cursor` here holds its hot spot in window pixels, no longer the desktop's.
struct ClickMark {
  MonoTime time;
  float x = 0, y = 0;
};

inline constexpr std::chrono::milliseconds kClickMarkLife{500};

// A rectangle of a frame that holds drawn pixels; empty when nothing was drawn.
struct PixelBounds {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};
// One box per painted element; every pixel that is not 0 lies in one of them.
using DrawnBoxes = std::vector<PixelBounds>;

// A parsed font face as the labels need it: metrics and outlines in font units, y up.
class FontFace {
 public:
  class OutlineSink {
   public:
    virtual ~OutlineSink() = default;
    virtual void move_to(float x, float y) = 0;
    virtual void line_to(float x, float y) = 0;
    virtual void quad_to(float cx, float cy, float x, float y) = 0;
    virtual void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) = 0;
    virtual void close() = 0;
  };
  virtual ~FontFace() = default;
  virtual std::optional<uint32_t> glyph_index(char32_t c) const = 0;
  virtual std::optional<float> advance(uint32_t glyph) const = 0;
  virtual float ascender() const = 0;
  virtual float descender() const = 0;
  virtual float units_per_em() const = 0;
  // False when the glyph has no outline (a space).
  virtual bool outline(uint32_t glyph, OutlineSink& sink) const = 0;
};

// How the screen shows the frame's alpha. Without a compositor the X server puts the
// premultiplied words as they are: a faint pixel shows dark, so a frame for such a
// screen paints only opaque pixels.
enum class Blending : uint8_t { Alpha, Opaque };

// The frame-buffer presenter of one window.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual Blending blending() const { return Blending::Alpha; }
  virtual wyq_common::Result<void> resize(uint32_t width, uint32_t height) = 0;
  // width × height words, rows top to bottom without gaps.
  virtual wyq_common::Result<std::span<uint32_t>> buffer() = 0;
  // Shows the whole buffer; every pixel that is not 0 lies in one of `drawn`.
  virtual wyq_common::Result<void> present(const DrawnBoxes& drawn) = 0;
};

// The label box of a cursor at (x, y): left, top, right, bottom.
struct LabelBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};
LabelBox label_box(const FontFace& font, float x, float y, const std::u32string& text);

// Drops the marks that are 500 ms old or older, keeping the order.
void prune_clicks(std::vector<ClickMark>& clicks, MonoTime now);

// Clears the buffer and paints the marks and cursors; returns where it painted.
// The buffer must hold width × height words. With `previous`, the boxes the last
// frame painted into this same buffer, only those are cleared: the rest is still 0.
// With `Blending::Opaque` a click mark is a red ring that widens and thins over its
// life instead of a disc that fades, and shapes are drawn without partial pixels.
wyq_common::Result<DrawnBoxes> draw_frame(std::span<uint32_t> buffer, uint32_t width, uint32_t height,
                                          const std::vector<ClickMark>& clicks,
                                          const std::unordered_map<std::string, Cursor>& cursors, const FontFace* font,
                                          MonoTime now, const DrawnBoxes* previous = nullptr,
                                          Blending blending = Blending::Alpha);

}  // namespace whiteboard::linux
