#include "wyq_common/base64.h"

#include <sodium.h>

#include <cstring>

namespace wyq_common {
namespace {

int variant(Base64Alphabet a) {
  switch (a) {
    case Base64Alphabet::UrlSafe: return sodium_base64_VARIANT_URLSAFE;
    case Base64Alphabet::UrlSafeNoPadding: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    case Base64Alphabet::Standard: break;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  const int v = variant(alphabet);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alphabet);
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant(alphabet)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace wyq_common
