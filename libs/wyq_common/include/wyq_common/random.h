#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace wyq_common {

std::string random_string_from_charset(size_t length, std::span<const char> alphabet);

}  // namespace wyq_common
