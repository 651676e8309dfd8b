#include "clipboard/formats.h"

#include <utility>

#include "clipboard/png.h"
#include "wyq_common/log.h"

namespace clipboard {

AccessError other_error(std::string text) { return {AccessError::Kind::Other, std::move(text)}; }

SharedBytes share(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }
SharedBytes share(std::vector<uint8_t> v) { return std::make_shared<const std::vector<uint8_t>>(std::move(v)); }

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard";

}  // namespace

AccessResult<std::vector<ClipboardData>> read_formats(std::span<const ReadFormat> formats, const FormatSources& from) {
  std::vector<ClipboardData> out(formats.size(), Empty{});
  using K = ReadFormat::Kind;
  for (size_t i = 0; i < formats.size(); ++i) {
    const auto& f = formats[i];
    switch (f.kind) {
      case K::Text:
      case K::Html:
      case K::Rtf:
      case K::ImageSvg: {
        auto s = from.text(f.kind);
        if (!s) return std::unexpected(s.error());
        if (!*s) break;
        if (f.kind == K::Text) out[i] = Text{std::move(**s)};
        else if (f.kind == K::Html) out[i] = Html{std::move(**s)};
        else if (f.kind == K::Rtf) out[i] = Rtf{std::move(**s)};
        else out[i] = Image{Svg{std::move(**s)}};
        break;
      }
      case K::ImageRgba:
      case K::ImagePng: {
        auto got = from.png();
        if (!got) return std::unexpected(got.error());
        if (!**got) break;
        out[i] = picture_from_png(***got, f.kind == K::ImageRgba);
        break;
      }
      case K::Special: {
        auto got = from.special(f.name);
        if (!got) return std::unexpected(got.error());
        if (**got) out[i] = Special{std::string(f.name), ***got};
        break;
      }
    }
  }
  return out;
}

void offer_items(std::vector<ClipboardData>& items, const OfferSinks& to) {
  const Png* png = nullptr;
  const Rgba* rgba = nullptr;
  for (const auto& item : items) {
    if (const auto* t = std::get_if<Text>(&item)) {
      to.text(t->text);
    } else if (const auto* h = std::get_if<Html>(&item)) {
      to.html(h->text);
    } else if (const auto* r = std::get_if<Rtf>(&item)) {
      to.rtf(r->text);
    } else if (const auto* im = std::get_if<Image>(&item)) {
      if (const auto* p = std::get_if<Png>(&im->data)) {
        if (!png) png = p;
      } else if (const auto* x = std::get_if<Rgba>(&im->data)) {
        if (!rgba) rgba = x;
      } else if (const auto* s = std::get_if<Svg>(&im->data)) {
        to.svg(s->text);
      }
    }
  }
  if (png) {
    to.png(png->bytes);
  } else if (rgba) {
    if (auto encoded = encode_png(*rgba)) {
      to.png(std::move(*encoded));
    } else {
      WLOG_DEBUG("Clipboard picture left out: {}", encoded.error().what());
    }
  }
  for (auto& item : items) {
    if (auto* sp = std::get_if<Special>(&item)) to.special(*sp);
  }
}

}  // namespace clipboard
