// The HTTP client shares the transport's per-host TLS cache, so a back end found
// here serves the other TLS users too, and the reverse.

#include "wyqs_http/tls_memory.h"

#include "wyq_common/tls/tls_cache.h"

namespace wyqs_http::tls_memory {

bool insecure_fallback_allowed() { return wyq_common::tls::insecure_tls_fallback_allowed(); }

std::optional<TlsType> cached_type(std::string_view url) { return wyq_common::tls::get_cached_tls_type(url); }

std::optional<bool> cached_accept_invalid(std::string_view url) {
  return wyq_common::tls::get_cached_tls_danger_accept_invalid_cert(url);
}

void remember(std::string_view url, TlsType type, bool accept_invalid) {
  wyq_common::tls::upsert_tls_cache(url, type, accept_invalid);
}

void forget_all() { wyq_common::tls::clear_tls_cache(); }

}  // namespace wyqs_http::tls_memory
