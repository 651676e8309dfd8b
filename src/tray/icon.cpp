// The built-in tray icon and the ICO reader.

#include <array>
#include <cstring>

#include "tray/tray.h"

namespace tray {

namespace {

constexpr int kSide = 32;
constexpr size_t kDirSize = 6 + 16;
constexpr size_t kInfoSize = 40;
constexpr size_t kPixelBytes = kSide * kSide * 4;
constexpr size_t kMaskBytes = kSide * ((kSide + 31) / 32) * 4;
constexpr size_t kIcoSize = kDirSize + kInfoSize + kPixelBytes + kMaskBytes;
static_assert(kIcoSize == 4286);

struct Rgba {
  uint8_t r, g, b, a;
};

// A blue rounded square with a white monitor on it.
constexpr Rgba pixel_at(int x, int y) {
  constexpr Rgba clear{0, 0, 0, 0}, blue{0x1e, 0x63, 0xd6, 0xff}, white{0xff, 0xff, 0xff, 0xff},
      glass{0x9c, 0xc3, 0xff, 0xff};
  constexpr int r = 6;
  auto outside_corner = [](int cx, int cy, int px, int py) {
    int dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy > r * r;
  };
  if (x < r && y < r && outside_corner(r, r, x, y)) return clear;
  if (x > kSide - 1 - r && y < r && outside_corner(kSide - 1 - r, r, x, y)) return clear;
  if (x < r && y > kSide - 1 - r && outside_corner(r, kSide - 1 - r, x, y)) return clear;
  if (x > kSide - 1 - r && y > kSide - 1 - r && outside_corner(kSide - 1 - r, kSide - 1 - r, x, y)) return clear;
  if (x >= 9 && x <= 22 && y >= 10 && y <= 17) return glass;
  if (x >= 7 && x <= 24 && y >= 8 && y <= 19) return white;
  if (x >= 14 && x <= 17 && y >= 20 && y <= 22) return white;
  if (x >= 11 && x <= 20 && y >= 23 && y <= 24) return white;
  return blue;
}

constexpr void put16(std::array<uint8_t, kIcoSize>& a, size_t at, uint32_t v) {
  a[at] = uint8_t(v);
  a[at + 1] = uint8_t(v >> 8);
}
constexpr void put32(std::array<uint8_t, kIcoSize>& a, size_t at, uint32_t v) {
  put16(a, at, v & 0xffff);
  put16(a, at + 2, v >> 16);
}

constexpr std::array<uint8_t, kIcoSize> make_ico() {
  std::array<uint8_t, kIcoSize> a{};
  put16(a, 2, 1);  // icon
  put16(a, 4, 1);  // one image
  a[6] = kSide;
  a[7] = kSide;
  put16(a, 10, 1);
  put16(a, 12, 32);
  put32(a, 14, uint32_t(kIcoSize - kDirSize));
  put32(a, 18, uint32_t(kDirSize));
  size_t h = kDirSize;
  put32(a, h, kInfoSize);
  put32(a, h + 4, kSide);
  put32(a, h + 8, kSide * 2);  // the colour rows and the mask rows
  put16(a, h + 12, 1);
  put16(a, h + 14, 32);
  put32(a, h + 20, uint32_t(kPixelBytes + kMaskBytes));
  const size_t pixels = h + kInfoSize;
  const size_t mask = pixels + kPixelBytes;
  for (int row = 0; row < kSide; ++row) {
    const int y = kSide - 1 - row;  // bottom-up
    for (int x = 0; x < kSide; ++x) {
      Rgba p = pixel_at(x, y);
      size_t at = pixels + (size_t(row) * kSide + x) * 4;
      a[at] = p.b;
      a[at + 1] = p.g;
      a[at + 2] = p.r;
      a[at + 3] = p.a;
      if (p.a == 0) a[mask + size_t(row) * 4 + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return a;
}

constexpr std::array<uint8_t, kIcoSize> kBuiltinIcon = make_ico();

uint32_t get16(std::span<const uint8_t> b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
uint32_t get32(std::span<const uint8_t> b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

wyq_common::Result<webview::Image> decode_bmp(std::span<const uint8_t> d, uint32_t dir_w, uint32_t dir_h) {
  if (d.size() < kInfoSize) return wyq_common::make_error("icon image too short");
  const uint32_t header = get32(d, 0);
  const auto width = int32_t(get32(d, 4));
  const auto height2 = int32_t(get32(d, 8));
  const uint32_t bpp = get16(d, 14);
  const uint32_t compression = get32(d, 16);
  if (header < kInfoSize || header > d.size()) return wyq_common::make_error("bad icon image header");
  if (width <= 0 || width > 256 || height2 <= 0 || height2 > 512 || height2 % 2)
    return wyq_common::make_error("bad icon image size");
  if (bpp != 32 || compression != 0) return wyq_common::make_error("unsupported icon image format");
  const uint32_t w = uint32_t(width), h = uint32_t(height2) / 2;
  if ((dir_w && dir_w != w) || (dir_h && dir_h != h)) return wyq_common::make_error("icon sizes disagree");
  const size_t stride = size_t(w) * 4;
  const size_t mask_stride = size_t((w + 31) / 32) * 4;
  if (d.size() - header < stride * h + mask_stride * h) return wyq_common::make_error("icon image truncated");
  const auto pixels = d.subspan(header, stride * h);
  const auto mask = d.subspan(header + stride * h, mask_stride * h);
  webview::Image out{w, h, std::vector<uint8_t>(stride * h)};
  bool any_alpha = false;
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* src = &pixels[size_t(row) * stride];
    uint8_t* dst = &out.rgba[size_t(h - 1 - row) * stride];
    for (uint32_t x = 0; x < w; ++x) {
      dst[x * 4] = src[x * 4 + 2];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4];
      dst[x * 4 + 3] = src[x * 4 + 3];
      any_alpha |= src[x * 4 + 3] != 0;
    }
  }
  // Old icons leave the alpha bytes empty and mark transparency in the mask only.
  if (!any_alpha) {
    for (uint32_t row = 0; row < h; ++row) {
      uint8_t* dst = &out.rgba[size_t(h - 1 - row) * stride];
      for (uint32_t x = 0; x < w; ++x) {
        bool transparent = mask[size_t(row) * mask_stride + x / 8] & (0x80 >> (x % 8));
        dst[x * 4 + 3] = transparent ? 0 : 0xff;
      }
    }
  }
  return out;
}

}  // namespace

std::span<const uint8_t> builtin_icon() { return kBuiltinIcon; }

wyq_common::Result<webview::Image> decode_ico(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6 || get16(bytes, 0) != 0 || get16(bytes, 2) != 1)
    return wyq_common::make_error("not an icon file");
  const uint32_t count = get16(bytes, 4);
  if (count == 0) return wyq_common::make_error("icon file without images");
  if (bytes.size() < 6 + size_t(count) * 16) return wyq_common::make_error("icon directory truncated");
  size_t best = 0;
  uint32_t best_area = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = 6 + size_t(i) * 16;
    const uint32_t w = bytes[e] ? bytes[e] : 256, h = bytes[e + 1] ? bytes[e + 1] : 256;
    if (w * h > best_area) {
      best_area = w * h;
      best = e;
    }
  }
  const size_t size = get32(bytes, best + 8), offset = get32(bytes, best + 12);
  if (offset > bytes.size() || size > bytes.size() - offset) return wyq_common::make_error("icon image out of bounds");
  const auto data = bytes.subspan(offset, size);
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() >= sizeof kPng && std::memcmp(data.data(), kPng, sizeof kPng) == 0) {
    if (auto png = webview::decode_png(data)) return *png;
    return wyq_common::make_error("broken PNG in icon file");
  }
  return decode_bmp(data, bytes[best] ? bytes[best] : 256, bytes[best + 1] ? bytes[best + 1] : 256);
}

}  // namespace tray
