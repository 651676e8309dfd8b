// Answer bodies and the URL and proxy texts of the management API client.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.h"
#include "common/api/api_request.h"
#include "wyqs_http/http_client.h"

namespace {

bool valid_utf8(std::string_view s) {
  // The replacement of its own output must change nothing.
  return text::utf8_lossy(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lossy = text::utf8_lossy(text);
  if (!valid_utf8(lossy)) std::abort();
  (void)common::url_for_log(text);
  (void)common::is_public_api_host(text);
  (void)wyqs_http::http_client::proxy_setup_of({std::string(text), "u", "p"});
  (void)wyqs_http::http_client::header_line(text, text);
  return 0;
}
