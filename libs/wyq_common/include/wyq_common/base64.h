#pragma once

// Base64 over libsodium, which refuses foreign characters, non-zero trailing bits
// and, in the padded forms, padding that is missing or not canonical.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wyq_common {

enum class Base64Alphabet { Standard, UrlSafe, UrlSafeNoPadding };

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The whole text must decode; none otherwise.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text,
                                                  Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace wyq_common
