/*
 * Turns PNG bytes into tightly packed 8-bit RGBA by way of a gdk-pixbuf loader. The signature is
 * checked first, then the loader decodes, and the pixels are copied out before the loader is
 * released. Whatever fails on the way gives nullopt.
 */
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "webview/webview.h"

namespace webview {

namespace {
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Icons and logos; anything larger is not a picture this framework shows.
constexpr int kMaxSide = 8192;
}  // namespace

std::optional<Image> decode_png(std::span<const uint8_t> bytes) {
  // The loader guesses formats; only PNG is asked for.
  if (bytes.size() < sizeof kPngSignature || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)
    return std::nullopt;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    g_clear_error(&error);
    return std::nullopt;
  }
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The loader must be closed even after a failed write, hence the call stands before "&& ok". It
  // gets no error slot then, as error is already set.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  g_clear_error(&error);
  // The pixbuf is borrowed from the loader, so it must not be used after the unref below.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Image> image;
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_width(pixbuf) <= kMaxSide &&
      gdk_pixbuf_get_height(pixbuf) <= kMaxSide) {
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    Image out;
    out.width = uint32_t(w);
    out.height = uint32_t(h);
    out.rgba.resize(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Source rows may be padded: 5 RGB pixels take 15 bytes but the stride can be 16, so row 1
        // starts at 16, while in the output it starts at 20.
        const guchar* p = pixels + size_t(y) * size_t(stride) + size_t(x) * size_t(channels);
        uint8_t* q = &out.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
        q[3] = channels == 4 ? p[3] : 255;
      }
    }
    image = std::move(out);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace webview
