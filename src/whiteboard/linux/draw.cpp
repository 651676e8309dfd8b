#include "whiteboard/linux/draw.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "text/utf8.h"

namespace whiteboard::linux {

namespace {

constexpr double kLabelOffset = 36;
constexpr double kFontPixels = 14;
constexpr double kLabelPadding = 3;
constexpr double kCornerRadius = 5;
constexpr double kMarkMaxRadius = 45;

using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

struct Colour {
  double r, g, b, a;
};

Colour colour_of(uint32_t argb) {
  return {((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0, (argb >> 24) / 255.0};
}

void set_colour(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

double age_seconds(MonoTime now, MonoTime then) { return std::chrono::duration<double>(now - then).count(); }

// Edges the painter can take: finite, not inverted, extents below the largest float.
bool drawable(double left, double top, double right, double bottom) {
  constexpr double kMax = std::numeric_limits<float>::max();
  return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom) && right >= left &&
         bottom >= top && right - left < kMax && bottom - top < kMax;
}

// Keeps the union of what the fills and strokes cover, clipped to the frame.
class BoundsAccumulator {
 public:
  BoundsAccumulator(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  void add(double x0, double y0, double x1, double y1) {
    if (!(x1 > x0) || !(y1 > y0)) return;
    // One pixel more on each side for the anti-aliased edge.
    auto clamp = [](double v, uint32_t hi) {
      return static_cast<int32_t>(std::clamp(v, 0.0, static_cast<double>(hi)));
    };
    const int32_t a = clamp(std::floor(x0) - 1, width_), b = clamp(std::floor(y0) - 1, height_);
    const int32_t c = clamp(std::ceil(x1) + 1, width_), d = clamp(std::ceil(y1) + 1, height_);
    if (c <= a || d <= b) return;
    boxes_.push_back({a, b, c, d});
  }
  void fill(cairo_t* cr) {
    double x0, y0, x1, y1;
    cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
    add(x0, y0, x1, y1);
    cairo_fill(cr);
  }
  void stroke(cairo_t* cr) {
    double x0, y0, x1, y1;
    cairo_stroke_extents(cr, &x0, &y0, &x1, &y1);
    add(x0, y0, x1, y1);
    cairo_stroke(cr);
  }
  DrawnBoxes take() { return std::move(boxes_); }

 private:
  uint32_t width_, height_;
  DrawnBoxes boxes_;
};

// Quadratic segments as cairo's cubics, from the current point.
void quad_to(cairo_t* cr, double cx, double cy, double x, double y) {
  double x0 = 0, y0 = 0;
  cairo_get_current_point(cr, &x0, &y0);
  cairo_curve_to(cr, x0 + 2.0 / 3 * (cx - x0), y0 + 2.0 / 3 * (cy - y0), x + 2.0 / 3 * (cx - x), y + 2.0 / 3 * (cy - y),
                 x, y);
}

// Glyph outlines moved to the pen and scaled into frame pixels, y down.
class GlyphPath final : public FontFace::OutlineSink {
 public:
  GlyphPath(cairo_t* cr, double ox, double oy, double scale) : cr_(cr), ox_(ox), oy_(oy), s_(scale) {}
  void set_pen(double pen) { pen_ = pen; }
  bool empty() const { return empty_; }
  void move_to(float x, float y) override {
    cairo_move_to(cr_, px(x), py(y));
    empty_ = false;
  }
  void line_to(float x, float y) override { cairo_line_to(cr_, px(x), py(y)); }
  void quad_to(float cx, float cy, float x, float y) override { linux::quad_to(cr_, px(cx), py(cy), px(x), py(y)); }
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
    cairo_curve_to(cr_, px(c1x), py(c1y), px(c2x), py(c2y), px(x), py(y));
  }
  void close() override { cairo_close_path(cr_); }

 private:
  double px(float u) const { return ox_ + pen_ + u * s_; }
  double py(float v) const { return oy_ - v * s_; }
  cairo_t* cr_;
  double ox_, oy_, s_, pen_ = 0;
  bool empty_ = true;
};

uint32_t glyph_of(const FontFace& font, char32_t c) { return font.glyph_index(c).value_or(0); }

// The ring of an opaque screen: from 4 pixels wide to 1 while it widens to the disc's
// full radius, in the mark's red at full alpha.
constexpr double kRingMaxWidth = 4;

void draw_rings(cairo_t* cr, BoundsAccumulator& acc, const std::vector<ClickMark>& clicks, MonoTime now) {
  for (const auto& mark : clicks) {
    const double p = std::min(2 * age_seconds(now, mark.time), 1.0);
    const double r = kMarkMaxRadius * p;
    if (r < 1 || p >= 1) continue;
    if (!drawable(mark.x - r, mark.y - r, mark.x + r, mark.y + r)) continue;
    set_colour(cr, {1.0, 64 / 255.0, 64 / 255.0, 1.0});
    cairo_new_path(cr);
    cairo_arc(cr, mark.x, mark.y, r, 0, 2 * M_PI);
    cairo_set_line_width(cr, std::max(1.0, std::round(kRingMaxWidth * (1 - p))));
    acc.stroke(cr);
  }
  cairo_set_line_width(cr, 1);
}

void draw_marks(cairo_t* cr, BoundsAccumulator& acc, const std::vector<ClickMark>& clicks, MonoTime now) {
  for (const auto& mark : clicks) {
    const double p = std::min(2 * age_seconds(now, mark.time), 1.0);
    const double alpha = std::trunc(std::clamp((1 - p) * 128, 0.0, 255.0)) / 255;
    const double r = kMarkMaxRadius * p;
    if (!drawable(mark.x - r, mark.y - r, mark.x + r, mark.y + r)) continue;
    if (r <= 0 || alpha <= 0) continue;
    set_colour(cr, {1.0, 64 / 255.0, 64 / 255.0, alpha});
    cairo_new_path(cr);
    cairo_arc(cr, mark.x, mark.y, r, 0, 2 * M_PI);
    acc.fill(cr);
  }
}

void draw_arrow(cairo_t* cr, BoundsAccumulator& acc, const Cursor& c) {
  const double x = c.x, y = c.y;
  if (!drawable(x, y, x + 16.5, y + 30)) return;
  cairo_new_path(cr);
  cairo_move_to(cr, x, y);
  cairo_line_to(cr, x, y + 24);
  cairo_line_to(cr, x + 6, y + 19.5);
  cairo_line_to(cr, x + 10.5, y + 30);
  cairo_line_to(cr, x + 13.5, y + 28.5);
  cairo_line_to(cr, x + 9, y + 18);
  cairo_line_to(cr, x + 16.5, y + 18);
  cairo_close_path(cr);
  set_colour(cr, colour_of(c.argb));
  double x0, y0, x1, y1;
  cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
  acc.add(x0, y0, x1, y1);
  cairo_fill_preserve(cr);
  set_colour(cr, {0, 0, 0, 1});
  acc.stroke(cr);
}

void draw_label(cairo_t* cr, BoundsAccumulator& acc, const Cursor& c, const FontFace& font) {
  const std::u32string chars = text::utf8_code_points(c.text);
  const LabelBox box = label_box(font, c.x, c.y, chars);
  bool box_drawn = false;
  if (drawable(box.left, box.top, box.right, box.bottom)) {
    const double l = box.left, t = box.top, r = box.right, b = box.bottom, k = kCornerRadius;
    cairo_new_path(cr);
    cairo_move_to(cr, l + k, t);
    cairo_line_to(cr, r - k, t);
    quad_to(cr, r, t, r, t + k);
    cairo_line_to(cr, r, b - k);
    quad_to(cr, r, b, r - k, b);
    cairo_line_to(cr, l + k, b);
    quad_to(cr, l, b, l, b - k);
    cairo_line_to(cr, l, t + k);
    quad_to(cr, l, t, l + k, t);
    cairo_close_path(cr);
    set_colour(cr, {1, 1, 1, 1});
    acc.fill(cr);
    box_drawn = true;
  }
  const double s = kFontPixels / font.units_per_em();
  const double x0 = c.x + kLabelOffset, y0 = c.y + kLabelOffset;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(s)) return;
  cairo_new_path(cr);
  GlyphPath path(cr, x0, y0, s);
  double pen = 0;
  for (char32_t ch : chars) {
    const uint32_t glyph = glyph_of(font, ch);
    path.set_pen(pen);
    font.outline(glyph, path);
    if (auto adv = font.advance(glyph)) pen += *adv * s;
  }
  if (path.empty()) return;
  set_colour(cr, box_drawn ? Colour{0, 0, 0, 1} : colour_of(c.argb));
  acc.fill(cr);
}

}  // namespace

LabelBox label_box(const FontFace& font, float x, float y, const std::u32string& text) {
  const double s = kFontPixels / font.units_per_em();
  double width = 0;
  for (char32_t ch : text) {
    if (auto adv = font.advance(glyph_of(font, ch))) width += *adv * s;
  }
  width += 2 * kLabelPadding;
  const double line_height = (font.ascender() - font.descender()) * s;
  const double left = x + kLabelOffset - kLabelPadding;
  const double top = y + kLabelOffset - font.ascender() * s - kLabelPadding;
  return {left, top, left + width, top + line_height + 2 * kLabelPadding};
}

void prune_clicks(std::vector<ClickMark>& clicks, MonoTime now) {
  std::erase_if(clicks, [&](const ClickMark& m) { return now - m.time >= kClickMarkLife; });
}

wyq_common::Result<DrawnBoxes> draw_frame(std::span<uint32_t> buffer, uint32_t width, uint32_t height,
                                          const std::vector<ClickMark>& clicks,
                                          const std::unordered_map<std::string, Cursor>& cursors, const FontFace* font,
                                          MonoTime now, const DrawnBoxes* previous, Blending blending) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width));
  if (width > static_cast<uint32_t>(std::numeric_limits<int>::max() / 4) || stride != static_cast<int>(width * 4) ||
      buffer.size() != static_cast<size_t>(width) * height) {
    return wyq_common::make_error("Failed to create pixmap from buffer");
  }
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(buffer.data()), CAIRO_FORMAT_ARGB32,
                                          static_cast<int>(width), static_cast<int>(height), stride),
      cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return wyq_common::make_error("Failed to create pixmap from buffer");
  }
  if (previous == nullptr) {
    std::fill(buffer.begin(), buffer.end(), 0u);
  } else {
    for (const auto& b : *previous) {
      const int32_t x0 = std::clamp<int32_t>(b.x0, 0, width), x1 = std::clamp<int32_t>(b.x1, 0, width);
      for (int32_t y = std::max(b.y0, 0); y < std::min<int32_t>(b.y1, height) && x1 > x0; ++y) {
        std::fill_n(buffer.begin() + static_cast<size_t>(y) * width + x0, x1 - x0, 0u);
      }
    }
  }
  CairoPtr cr(cairo_create(surface.get()), cairo_destroy);
  // An edge pixel of partial alpha would show dark on an opaque screen.
  const bool opaque = blending == Blending::Opaque;
  cairo_set_antialias(cr.get(), opaque ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_set_line_width(cr.get(), 1);
  cairo_set_miter_limit(cr.get(), 4);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
  BoundsAccumulator acc(width, height);
  if (opaque) {
    draw_rings(cr.get(), acc, clicks, now);
  } else {
    draw_marks(cr.get(), acc, clicks, now);
  }
  for (const auto& [key, cursor] : cursors) {
    draw_arrow(cr.get(), acc, cursor);
    if (font != nullptr) draw_label(cr.get(), acc, cursor, *font);
  }
  cr.reset();
  cairo_surface_flush(surface.get());
  return acc.take();
}

}  // namespace whiteboard::linux
