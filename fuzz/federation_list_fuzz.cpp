// The stored federation list and the home server's answers that carry one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pellam_federazione/pellam_federazione.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = pellam_federazione::parse_elenco(text)) {
    // What is accepted must survive its own written form unchanged.
    if (list->servers.size() > pellam_federazione::kMaxServers) std::abort();
    auto again = pellam_federazione::parse_elenco(pellam_federazione::write_elenco(*list));
    if (!again || *again != *list) std::abort();
  }
  (void)pellam_federazione::normalize_api_url(text);
  (void)pellam_federazione::request_host(text);
  return 0;
}
