#include "clipboard/format_reader.h"

#include <utility>

#include "clipboard/png.h"

namespace clipboard {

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

}  // namespace clipboard
