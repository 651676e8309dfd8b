#include "clipboard/png.h"

#include <png.h>

#include <fmt/format.h>

#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace clipboard {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard";

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Rgba& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != uint64_t(image.width) * uint64_t(image.height) * 4) {
    return wyq_common::make_error("PNG encoding: pixel count does not match the size");
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return wyq_common::make_error(fmt::format("PNG encoding: {}", img.message));
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return wyq_common::make_error(fmt::format("PNG encoding: {}", img.message));
  }
  out.resize(size);
  return out;
}

Result<Rgba> decode_png(std::span<const uint8_t> bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    return wyq_common::make_error(fmt::format("PNG decoding: {}", img.message));
  }
  img.format = PNG_FORMAT_RGBA;
  const uint64_t need = uint64_t(img.width) * uint64_t(img.height) * 4;
  if (img.width == 0 || img.height == 0 || need > wyq_common::compress::kMaxDecompressedSize) {
    png_image_free(&img);
    return wyq_common::make_error(fmt::format("PNG decoding: picture of {}x{} refused", img.width, img.height));
  }
  Rgba out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(need);
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return wyq_common::make_error(fmt::format("PNG decoding: {}", msg));
  }
  return out;
}

ClipboardData picture_from_png(const std::vector<uint8_t>& png, bool as_pixels) {
  if (!as_pixels) return Image{Png{png}};
  auto rgba = decode_png(png);
  if (rgba) return Image{std::move(*rgba)};
  WLOG_DEBUG("Clipboard picture not decoded: {}", rgba.error().what());
  return Empty{};
}

}  // namespace clipboard
