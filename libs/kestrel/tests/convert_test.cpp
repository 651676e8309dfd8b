#include "kestrel/codec/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/codec/encode_input.h"

namespace kestrel::common::convert {
namespace {

using codec::EncodeInputFormat;

// A capturer's frame record is passed as it is.
struct CapturedFrame {
  std::span<const uint8_t> data;
  size_t width = 0, height = 0;
  std::span<const size_t> stride;
  PixelFormat pixel_format = PixelFormat::BGRA;
};
static_assert(std::is_convertible_v<const CapturedFrame&, FrameRef>);

size_t align64(size_t n) { return (n + 63) / 64 * 64; }

// The layout an encoder reports for a picture: 64-aligned strides, planes one
// after another, sizes rounded up to even for the subsampled formats.
EncodeInputFormat encoder_layout(PixelFormat f, size_t w, size_t h) {
  EncodeInputFormat t;
  t.pixfmt = f;
  if (f != PixelFormat::I444) {
    w += w % 2;
    h += h % 2;
  }
  t.width = w;
  t.height = h;
  const size_t sy = align64(w);
  if (f == PixelFormat::I420) {
    t.stride = {sy, sy / 2, sy / 2, 0};
    t.u_offset = sy * h;
    t.v_offset = t.u_offset + sy / 2 * (h / 2);
  } else if (f == PixelFormat::NV12) {
    t.stride = {sy, sy};
    t.u_offset = sy * h;
  } else {
    t.stride = {sy, sy, sy};
    t.u_offset = sy * h;
    t.v_offset = 2 * sy * h;
  }
  return t;
}

struct Rgb {
  double r, g, b;
};

// BT.601, limited range, straight from the definition.
double ref_y(Rgb c) { return 16 + 219 * (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) / 255; }
double ref_u(Rgb c) { return 128 + 224 * (-0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b) / 255; }
double ref_v(Rgb c) { return 128 + 224 * (0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b) / 255; }

struct TestFrame {
  std::vector<uint8_t> data;
  std::vector<size_t> stride;
  size_t width = 0, height = 0;
  PixelFormat format = PixelFormat::BGRA;
  FrameRef ref() const { return FrameRef(data, width, height, stride, format); }

  Rgb pixel(size_t x, size_t y) const {
    const uint8_t* p = data.data() + y * stride[0] + x * (format == PixelFormat::RGB565LE ? 2 : 4);
    switch (format) {
      case PixelFormat::BGRA: return {double(p[2]), double(p[1]), double(p[0])};
      case PixelFormat::RGBA: return {double(p[0]), double(p[1]), double(p[2])};
      default: {
        const unsigned v = p[0] | (p[1] << 8);
        const unsigned r = v >> 11, g = (v >> 5) & 63, b = v & 31;
        return {double((r << 3) | (r >> 2)), double((g << 2) | (g >> 4)), double((b << 3) | (b >> 2))};
      }
    }
  }
};

// A frame of the exact length its rows need (so a read past it is caught), rows
// padded beyond the pixels, filled with a smooth gradient plus noise.
TestFrame make_frame(PixelFormat f, size_t w, size_t h, uint32_t seed = 1) {
  TestFrame t;
  t.width = w;
  t.height = h;
  t.format = f;
  const size_t bpp = f == PixelFormat::RGB565LE ? 2 : 4;
  t.stride = {w * bpp + 12};
  t.data.assign(t.stride[0] * h, 0xAB);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-40, 40);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      auto ch = [&](size_t base) { return uint8_t(std::clamp<int>(int(base % 256) + noise(rng), 0, 255)); };
      const uint8_t r = ch(x * 255 / w), g = ch(y * 255 / h), b = ch((x + y) * 3);
      uint8_t* p = t.data.data() + y * t.stride[0] + x * bpp;
      if (f == PixelFormat::BGRA) {
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0x5A;
      } else if (f == PixelFormat::RGBA) {
        p[0] = r, p[1] = g, p[2] = b, p[3] = 0x5A;
      } else {
        const unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
      }
    }
  }
  return t;
}

struct Case {
  size_t w, h;
  PixelFormat src, dst;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.w << "x" << c.h << " " << pixel_format_name(c.src) << " -> " << pixel_format_name(c.dst);
}

class ToYuv : public testing::TestWithParam<Case> {};

TEST_P(ToYuv, MatchesTheReferenceFormula) {
  const Case c = GetParam();
  const TestFrame frame = make_frame(c.src, c.w, c.h);
  const EncodeInputFormat target = encoder_layout(c.dst, c.w, c.h);
  std::vector<uint8_t> out, mid;
  auto got = frame_to_yuv(frame.ref(), target, out, mid);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->data(), out.data());
  ASSERT_EQ(got->size(), *yuv_buffer_size(target));

  double worst_y = 0, worst_c = 0;
  for (size_t y = 0; y < c.h; ++y) {
    for (size_t x = 0; x < c.w; ++x) {
      worst_y = std::max(worst_y, std::abs(out[y * target.stride[0] + x] - ref_y(frame.pixel(x, y))));
    }
  }
  const bool sub = c.dst != PixelFormat::I444;
  const size_t cw = sub ? (c.w + 1) / 2 : c.w, chh = sub ? (c.h + 1) / 2 : c.h;
  for (size_t y = 0; y < chh; ++y) {
    for (size_t x = 0; x < cw; ++x) {
      // Subsampled chroma is that of the block's mean colour (edge blocks may be partial).
      Rgb mean{0, 0, 0};
      int n = 0;
      for (size_t dy = 0; dy < (sub ? 2u : 1u); ++dy) {
        for (size_t dx = 0; dx < (sub ? 2u : 1u); ++dx) {
          const size_t px = sub ? 2 * x + dx : x, py = sub ? 2 * y + dy : y;
          if (px >= c.w || py >= c.h) continue;
          const Rgb p = frame.pixel(px, py);
          mean = {mean.r + p.r, mean.g + p.g, mean.b + p.b};
          ++n;
        }
      }
      mean = {mean.r / n, mean.g / n, mean.b / n};
      uint8_t u = 0, v = 0;
      if (c.dst == PixelFormat::NV12) {
        u = out[target.u_offset + y * target.stride[1] + 2 * x];
        v = out[target.u_offset + y * target.stride[1] + 2 * x + 1];
      } else {
        const size_t sv = c.dst == PixelFormat::I444 ? target.stride[2] : target.stride[1];
        u = out[target.u_offset + y * target.stride[1] + x];
        v = out[target.v_offset + y * sv + x];
      }
      worst_c = std::max({worst_c, std::abs(u - ref_u(mean)), std::abs(v - ref_v(mean))});
    }
  }
  EXPECT_LE(worst_y, 2.0);
  EXPECT_LE(worst_c, 2.0);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (auto [w, h] : {std::pair<size_t, size_t>{1920, 1080}, {1366, 768}, {33, 17}}) {
    for (auto src : {PixelFormat::BGRA, PixelFormat::RGBA, PixelFormat::RGB565LE}) {
      for (auto dst : {PixelFormat::I420, PixelFormat::NV12, PixelFormat::I444}) cases.push_back({w, h, src, dst});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndFormats, ToYuv, testing::ValuesIn(all_cases()), [](const auto& info) {
  const Case& c = info.param;
  return std::to_string(c.w) + "x" + std::to_string(c.h) + "_" + std::string(pixel_format_name(c.src)) + "_to_" +
         std::string(pixel_format_name(c.dst));
});

TEST(ToYuv, BufferSizesAndPlanePlacement) {
  // A uniform colour: every U byte at the target's U offset carries its value.
  TestFrame frame;
  frame.width = 1920, frame.height = 1080, frame.stride = {7680};
  frame.data.resize(7680 * 1080);
  for (size_t i = 0; i < frame.data.size(); i += 4) frame.data[i] = 200;  // blue
  const Rgb blue{0, 0, 200};

  EncodeInputFormat i420{PixelFormat::I420, {1920, 960}, 1920, 1080, 1920 * 1080, 1920 * 1080 + 960 * 540};
  std::vector<uint8_t> out, mid;
  ASSERT_TRUE(frame_to_yuv(frame.ref(), i420, out, mid));
  EXPECT_EQ(out.size(), 4'147'200u);
  EXPECT_NEAR(out[i420.u_offset], ref_u(blue), 2);
  EXPECT_NEAR(out[i420.v_offset + 960 * 539 + 959], ref_v(blue), 2);
  EXPECT_EQ(out[i420.v_offset + 960 * 540], 0) << "bytes past the planes stay zero";

  EncodeInputFormat nv12{PixelFormat::NV12, {1920, 1920}, 1920, 1080, 1920 * 1088, 0};
  ASSERT_TRUE(frame_to_yuv(frame.ref(), nv12, out, mid));
  EXPECT_EQ(out.size(), 3'133'440u);
  EXPECT_NEAR(out[nv12.u_offset], ref_u(blue), 2);
  EXPECT_NEAR(out[nv12.u_offset + 1], ref_v(blue), 2);

  // Steady state: the same target reuses the buffer.
  const uint8_t* before = out.data();
  ASSERT_TRUE(frame_to_yuv(frame.ref(), nv12, out, mid));
  EXPECT_EQ(out.data(), before);
}

TEST(ToYuv, RgbaIntoI444KeepsTheSwappedCopy) {
  const TestFrame frame = make_frame(PixelFormat::RGBA, 33, 17);
  std::vector<uint8_t> out, mid;
  ASSERT_TRUE(frame_to_yuv(frame.ref(), encoder_layout(PixelFormat::I444, 33, 17), out, mid));
  ASSERT_EQ(mid.size(), frame.data.size());
  for (size_t y = 0; y < 17; ++y) {
    for (size_t x = 0; x < 33; ++x) {
      const uint8_t* s = frame.data.data() + y * frame.stride[0] + x * 4;
      const uint8_t* m = mid.data() + y * frame.stride[0] + x * 4;
      ASSERT_EQ((std::vector<uint8_t>{m[0], m[1], m[2], m[3]}), (std::vector<uint8_t>{s[2], s[1], s[0], s[3]}));
    }
  }
}

struct BadCase {
  const char* name;
  size_t w, h;
  PixelFormat src;
  long stride_delta;  // added to the tight stride
  long len_delta;     // added to stride × height
  bool no_stride;
  EncodeInputFormat target;
  std::string error;
};

TEST(ToYuv, BadInputIsAnErrorWithoutReadingPastTheData) {
  const EncodeInputFormat i420 = encoder_layout(PixelFormat::I420, 1000, 1080);
  EncodeInputFormat narrow = i420;
  narrow.width = 998;
  EncodeInputFormat far_u = i420;
  far_u.u_offset = i420.stride[0] * i420.height * 2;
  EncodeInputFormat tail_u = i420;
  tail_u.v_offset = i420.stride[0] * i420.height * 2 - 10;  // starts inside, ends outside
  EncodeInputFormat short_stride = i420;
  short_stride.stride[1] = 499;
  EncodeInputFormat one_stride = i420;
  one_stride.stride.resize(1);
  EncodeInputFormat packed = i420;
  packed.pixfmt = PixelFormat::BGRA;
  const EncodeInputFormat i444 = encoder_layout(PixelFormat::I444, 1000, 1080);
  EncodeInputFormat i444_two = i444;
  i444_two.stride.resize(2);

  const std::vector<BadCase> cases = {
      {"narrower target", 1000, 1080, PixelFormat::BGRA, 0, 0, false, narrow,
       "src rect > dst rect: (1000, 1080) > (998,1080)"},
      {"stride one short", 1000, 1080, PixelFormat::BGRA, -1, 0, false, i420, "src_stride too small: 3999 < 4000"},
      {"565 stride short", 1000, 1080, PixelFormat::RGB565LE, -2, 0, false, i420,
       "src_stride too small: 1998 < 2000"},
      {"a row short", 1000, 1080, PixelFormat::BGRA, 0, -4000, false, i420,
       "wrong src len, 4316000 < 4000 * 1080"},
      {"a byte short", 1000, 1080, PixelFormat::RGBA, 0, -1, false, i420, "wrong src len, 4319999 < 4000 * 1080"},
      {"planar source", 1000, 1080, PixelFormat::I420, 0, 0, false, i420, "unsupported pixfmt conversion: I420 -> I420"},
      {"packed target", 1000, 1080, PixelFormat::BGRA, 0, 0, false, packed,
       "unsupported pixfmt conversion: BGRA -> BGRA"},
      {"no stride", 1000, 1080, PixelFormat::BGRA, 0, 0, true, i420, "frame has no stride"},
      {"zero width", 0, 1080, PixelFormat::BGRA, 0, 0, false, i420, "errcode=-1"},
      {"zero height", 1000, 0, PixelFormat::BGRA, 0, 0, false, i420, "errcode=-1"},
      {"U beyond buffer", 1000, 1080, PixelFormat::BGRA, 0, 0, false, far_u,
       "plane offsets beyond the output buffer"},
      {"V runs out of buffer", 1000, 1080, PixelFormat::BGRA, 0, 0, false, tail_u,
       "plane offsets beyond the output buffer"},
      {"chroma stride short", 1000, 1080, PixelFormat::BGRA, 0, 0, false, short_stride,
       "stride of plane 1 too small: 499 < 500"},
      {"I420 one stride", 1000, 1080, PixelFormat::BGRA, 0, 0, false, one_stride, "I420 target needs more strides"},
      {"I444 two strides", 1000, 1080, PixelFormat::BGRA, 0, 0, false, i444_two, "I444 target needs more strides"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bpp = c.src == PixelFormat::RGB565LE ? 2 : 4;
    const size_t stride = size_t(long(c.w * bpp) + c.stride_delta);
    std::vector<uint8_t> data(size_t(long(stride * c.h) + c.len_delta), 7);
    std::vector<size_t> strides;
    if (!c.no_stride) strides.push_back(stride);
    std::vector<uint8_t> out, mid;
    auto got = frame_to_yuv(FrameRef(data, c.w, c.h, strides, c.src), c.target, out, mid);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message.substr(0, c.error.size()), c.error) << got.error().message;
  }
}

TEST(ToYuv, SizesThatOverflowAreRefused) {
  std::vector<uint8_t> data(64);
  const std::vector<size_t> huge_stride = {SIZE_MAX};
  EncodeInputFormat target = encoder_layout(PixelFormat::I420, 4, 4);
  target.width = target.height = SIZE_MAX / 2;
  std::vector<uint8_t> out, mid;
  EXPECT_FALSE(frame_to_yuv(FrameRef(data, 4, 4, huge_stride, PixelFormat::BGRA), target, out, mid));
  const std::vector<size_t> stride = {SIZE_MAX / 2 + 1};
  EXPECT_FALSE(frame_to_yuv(FrameRef(data, SIZE_MAX / 2, 1, stride, PixelFormat::BGRA), target, out, mid));
  EXPECT_TRUE(out.empty());
}

TEST(ConvertPixfmt, PackedFramesBecomeRgba) {
  const TestFrame bgra = make_frame(PixelFormat::BGRA, 33, 17, 3);
  std::vector<uint8_t> out;
  ASSERT_TRUE(convert_pixfmt(bgra.ref(), out));
  ASSERT_EQ(out.size(), bgra.data.size());
  for (size_t y = 0; y < 17; ++y) {
    for (size_t x = 0; x < 33; ++x) {
      const uint8_t* s = bgra.data.data() + y * bgra.stride[0] + x * 4;
      const uint8_t* d = out.data() + y * bgra.stride[0] + x * 4;
      ASSERT_TRUE(d[0] == s[2] && d[1] == s[1] && d[2] == s[0] && d[3] == s[3]) << x << "," << y;
    }
  }

  const TestFrame rgba = make_frame(PixelFormat::RGBA, 5, 3);
  std::vector<uint8_t> copy;
  ASSERT_TRUE(convert_pixfmt(rgba.ref(), copy));
  EXPECT_EQ(copy, rgba.data);

  const TestFrame rgb565 = make_frame(PixelFormat::RGB565LE, 5, 3);
  auto refused = convert_pixfmt(rgb565.ref(), copy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported pixfmt conversion: RGB565LE -> RGBA");

  TestFrame cut = make_frame(PixelFormat::BGRA, 5, 3);
  cut.data.resize(cut.data.size() - 1);
  std::vector<uint8_t> none;
  auto short_data = convert_pixfmt(cut.ref(), none);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message, "wrong src len, 95 < 32 * 3");
}

TEST(InputLayout, FollowsTheAlignedPlanes) {
  // 1366×768 with 64-aligned strides needs more than w×h×12/8 bytes.
  const EncodeInputFormat i420 = encoder_layout(PixelFormat::I420, 1366, 768);
  auto layout = codec::input_layout(i420);
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->end, 1'622'016u);
  EXPECT_GT(layout->end, 1366u * 768 * 12 / 8);

  struct Row {
    EncodeInputFormat format;
    size_t end;
  };
  const std::vector<Row> rows = {
      {encoder_layout(PixelFormat::I420, 33, 17), 64 * 18 + 2 * 32 * 9},
      {encoder_layout(PixelFormat::NV12, 33, 17), 64 * 18 + 64 * 9},
      {encoder_layout(PixelFormat::I444, 33, 17), 3 * 64 * 17},
      // Planes in any order: the end is that of the last one in memory.
      {EncodeInputFormat{PixelFormat::I420, {64, 32}, 64, 4, 500, 64 * 4}, 500 + 32 * 2},
  };
  for (const Row& r : rows) {
    auto l = codec::input_layout(r.format);
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(l->end, r.end) << pixel_format_name(r.format.pixfmt);
  }

  EncodeInputFormat bad = i420;
  bad.stride[0] = 1365;
  EXPECT_FALSE(codec::input_layout(bad));
  bad = i420;
  bad.pixfmt = PixelFormat::RGBA;
  EXPECT_FALSE(codec::input_layout(bad));
  bad = encoder_layout(PixelFormat::I444, 8, 8);
  bad.stride.pop_back();
  EXPECT_FALSE(codec::input_layout(bad));
  bad = i420;
  bad.v_offset = SIZE_MAX - 10;
  EXPECT_FALSE(codec::input_layout(bad));
}

}  // namespace
}  // namespace kestrel::common::convert
