# Turns a binary file into a C++ byte array: cmake -DINPUT= -DOUTPUT= -DNAMESPACE= -P wyq_embed.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}. Do not edit.
#include <cstddef>

namespace ${NAMESPACE}::detail {
extern const unsigned char kStoredDescriptor[];
extern const size_t kStoredDescriptorSize;
const unsigned char kStoredDescriptor[] = {
    ${bytes}};
const size_t kStoredDescriptorSize = ${size};
}  // namespace ${NAMESPACE}::detail
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
