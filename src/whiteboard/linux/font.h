#pragma once

// The label font: fontconfig picks the face (monospace, then sans-serif, regular
// weight, normal width, upright), FreeType parses it once from bytes read into
// memory, so drawing never touches the font files again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "whiteboard/linux/draw.h"
#include "wyq_common/error.h"

namespace whiteboard::linux {

// The face at `index` of the font file's bytes (a collection holds several).
wyq_common::Result<std::unique_ptr<FontFace>> parse_font_face(std::vector<uint8_t> bytes, long index);
// The first of `families` that the system's font configuration resolves to an
// installed face, read and parsed.
wyq_common::Result<std::unique_ptr<FontFace>> load_font(const std::vector<std::string>& families = {"monospace",
                                                                                                    "sans-serif"});

}  // namespace whiteboard::linux
