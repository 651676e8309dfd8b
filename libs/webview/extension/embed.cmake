# The page extension's library as a C++ byte array, so the program stays one file
# (the compiler cache sees the bytes, unlike an assembler .incbin):
# cmake -DINPUT= -DOUTPUT= -P embed.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}. Do not edit.
#include <cstddef>

namespace webview::gtk {
extern const unsigned char kPageExtension[];
extern const size_t kPageExtensionSize;
alignas(16) const unsigned char kPageExtension[] = {
    ${bytes}};
const size_t kPageExtensionSize = ${size};
}  // namespace webview::gtk
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
