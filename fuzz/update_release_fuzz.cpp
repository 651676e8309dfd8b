// The release feed's manifest and the minisign texts it carries.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updater::offer_of(text);
  (void)updater::parse_version(text);
  auto key = updater::minisign::parse_public_key(text);
  auto sig = updater::minisign::parse_signature(text);
  if (key && sig) (void)updater::minisign::verify(*key, *sig, text);
  if (sig) (void)updater::check_signed_version(sig->trusted_comment, "0.4.1");
  return 0;
}
