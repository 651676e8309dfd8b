#include <gtest/gtest.h>

#include "webview/webview.h"

namespace webview {
namespace {

// Written by hand (zlib, no image library): 2x2 RGBA and 1x1 RGB.
const uint8_t kRgba2x2[] = {137, 80,  78,  71,  13,  10,  26,  10,  0,  0,   0,   13, 73, 72, 68,  82,  0,   0,  0,  2,
                            0,   0,   0,   2,   8,   6,   0,   0,   0,  114, 182, 13, 36, 0,  0,   0,   22,  73, 68, 65,
                            84,  120, 156, 99,  248, 207, 192, 240, 31, 8,   27,  24, 64, 52, 151, 136, 156, 6,  0,  54,
                            169, 4,   225, 102, 7,   5,   73,  0,   0,  0,   0,   73, 69, 78, 68,  174, 66,  96, 130};
const uint8_t kRgb1x1[] = {137, 80,  78,  71, 13, 10,  26,  10, 0,  0,   0,  13,  73,  72, 68,  82, 0, 0,
                           0,   1,   0,   0,  0,  1,   8,   2,  0,  0,   0,  144, 119, 83, 222, 0,  0, 0,
                           12,  73,  68,  65, 84, 120, 156, 99, 96, 100, 98, 6,   0,   0,  14,  0,  7, 215,
                           111, 228, 120, 0,  0,  0,   0,   73, 69, 78,  68, 174, 66,  96, 130};
TEST(DecodePng, StraightRgbaRowsTopToBottom) {
  auto image = decode_png(kRgba2x2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  const std::vector<uint8_t> expected = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
  EXPECT_EQ(image->rgba, expected);
}

TEST(DecodePng, OpaqueWithoutAlphaChannel) {
  auto image = decode_png(kRgb1x1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{1, 2, 3, 255}));
}

TEST(DecodePng, NotAPngIsNothing) {
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(decode_png(gif));
  EXPECT_FALSE(decode_png({}));
  std::vector<uint8_t> cut(kRgba2x2, kRgba2x2 + sizeof kRgba2x2 / 2);
  EXPECT_FALSE(decode_png(cut));
}

}  // namespace
}  // namespace webview
