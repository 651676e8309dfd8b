/*
 * Finds an installed font through fontconfig and wraps it with FreeType as a source of glyph
 * metrics and outlines in font units. load_font tries match_family on one family after another,
 * reads the chosen file whole and hands the bytes to parse_font_face, which builds a FreeTypeFace.
 * That object takes over the library handle, the face handle and the bytes, so all three end
 * together. Failures are returned as error results for the caller to log.
 */
#include "whiteboard/linux/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace whiteboard::linux {

namespace {

// FT_Error_String gives null when FreeType was built without its error texts; the bare number then
// stands in.
std::string ft_error_text(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text != nullptr ? std::string(text) : fmt::format("FreeType error {}", error);
}

class FreeTypeFace final : public FontFace {
 public:
  FreeTypeFace(FT_Library library, FT_Face face, std::vector<uint8_t> bytes)
      : library_(library), face_(face), bytes_(std::move(bytes)) {}
  // The face goes before the library that made it. The bytes are freed after this body has run, so
  // the face is closed while its data still exists.
  ~FreeTypeFace() override {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  FreeTypeFace(const FreeTypeFace&) = delete;
  FreeTypeFace& operator=(const FreeTypeFace&) = delete;

  // FreeType answers 0, the missing-glyph slot, for a character the font does not map; nullopt
  // keeps that apart from a real glyph.
  std::optional<uint32_t> glyph_index(char32_t c) const override {
    const FT_UInt g = FT_Get_Char_Index(face_, c);
    if (g == 0) return std::nullopt;
    return g;
  }
  // With FT_LOAD_NO_SCALE the advance comes in whole font units instead of 16.16 pixels, so a
  // plain cast is enough and the face needs no size set.
  std::optional<float> advance(uint32_t glyph) const override {
    FT_Fixed adv = 0;
    if (FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return std::nullopt;
    return static_cast<float>(adv);
  }
  float ascender() const override { return face_->ascender; }
  float descender() const override { return face_->descender; }
  float units_per_em() const override { return face_->units_per_EM; }
  // Loads the glyph into the face's one slot, which the next load overwrites, and replays it into
  // the sink before returning. The coordinates stay unscaled, in the same units as advance and
  // units_per_em.
  bool outline(uint32_t glyph, OutlineSink& sink) const override {
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    FT_GlyphSlot slot = face_->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return false;
    Walk walk{&sink, false};
    FT_Outline_Funcs funcs{};
    // FreeType announces the start of a contour but not its end, so a move_to first closes the
    // contour still open. The last one has no successor and is closed after the walk. Two contours
    // thus arrive as move, lines, close, move, lines, close.
    funcs.move_to = [](const FT_Vector* to, void* u) {
      auto* w = static_cast<Walk*>(u);
      if (w->open) w->sink->close();
      w->sink->move_to(to->x, to->y);
      w->open = true;
      return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* u) {
      static_cast<Walk*>(u)->sink->line_to(to->x, to->y);
      return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
      static_cast<Walk*>(u)->sink->quad_to(c->x, c->y, to->x, to->y);
      return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
      static_cast<Walk*>(u)->sink->cubic_to(c1->x, c1->y, c2->x, c2->y, to->x, to->y);
      return 0;
    };
    if (FT_Outline_Decompose(&slot->outline, &funcs, &walk) != 0) return false;
    if (walk.open) sink.close();
    return true;
  }

 private:
  struct Walk {
    OutlineSink* sink;
    bool open;
  };
  FT_Library library_;
  FT_Face face_;
  std::vector<uint8_t> bytes_;  // the face reads from them for its whole life
};

using PatternPtr = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;

// The file and index of the best face of one family, when the configuration
// resolves that family to an installed one.
std::optional<std::pair<std::string, int>> match_family(FcConfig* config, const std::string& family) {
  PatternPtr pattern(FcPatternCreate(), FcPatternDestroy);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern.get(), FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
  // Adds the configured aliases and fallbacks to the pattern's own family list. The loop below
  // compares the match against this longer list, so a face found through an alias of the requested
  // name is accepted.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  PatternPtr match(FcFontMatch(config, pattern.get(), &result), FcPatternDestroy);
  if (!match || result != FcResultMatch) return std::nullopt;
  // fontconfig always returns some face; it counts only when its family is one
  // the requested name resolves to, else the next family is tried.
  FcChar8* matched_family = nullptr;
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &matched_family) != FcResultMatch) return std::nullopt;
  bool resolved = false;
  FcChar8* candidate = nullptr;
  for (int i = 0; FcPatternGetString(pattern.get(), FC_FAMILY, i, &candidate) == FcResultMatch; ++i) {
    if (FcStrCmpIgnoreCase(candidate, matched_family) == 0) {
      resolved = true;
      break;
    }
  }
  if (!resolved) return std::nullopt;
  FcChar8* file = nullptr;
  // A resolved family without a file gives an empty path, not nullopt: load_font then stops
  // searching and reports an error of its own.
  if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) return std::pair<std::string, int>{"", -1};
  int index = 0;
  FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
  return std::pair<std::string, int>{reinterpret_cast<const char*>(file), index};
}

wyq_common::Result<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return wyq_common::make_error(std::strerror(errno));
  // The extra parentheses keep this from being read as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return wyq_common::make_error(std::strerror(errno));
  return bytes;
}

}  // namespace

wyq_common::Result<std::unique_ptr<FontFace>> parse_font_face(std::vector<uint8_t> bytes, long index) {
  FT_Library library = nullptr;
  if (FT_Error e = FT_Init_FreeType(&library); e != 0) return wyq_common::make_error(ft_error_text(e));
  FT_Face face = nullptr;
  // Must come before data() is taken: FreeType keeps that pointer, and a later reallocation would
  // leave it dangling. The move into FreeTypeFace hands over the same heap block, so the address
  // stays valid.
  bytes.shrink_to_fit();
  if (FT_Error e = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face);
      e != 0) {
    FT_Done_FreeType(library);
    return wyq_common::make_error(ft_error_text(e));
  }
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return wyq_common::make_error("the face has no outlines");
  }
  return std::make_unique<FreeTypeFace>(library, face, std::move(bytes));
}

wyq_common::Result<std::unique_ptr<FontFace>> load_font(const std::vector<std::string>& families) {
  // When this is null no family is looked up, and the search ends in the "no font" error.
  std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
  std::optional<std::pair<std::string, int>> chosen;
  for (const auto& family : families) {
    if (config) chosen = match_family(config.get(), family);
    if (chosen) break;
  }
  // The path was copied into a std::string, so nothing chosen still points into the configuration.
  config.reset();
  if (!chosen) return wyq_common::make_error("No monospace or sans-serif font found!");
  if (chosen->first.empty()) return wyq_common::make_error("No face found for font!");
  auto bytes = read_file(chosen->first);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_font_face(std::move(*bytes), chosen->second);
}

}  // namespace whiteboard::linux
