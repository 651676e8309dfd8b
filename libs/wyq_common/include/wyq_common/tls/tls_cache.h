#pragma once

// The per-host memory of which TLS back end worked and whether certificate
// checks had to be off. In memory only, one per process.

#include <optional>
#include <string_view>

#include "wyq_common/tls/tls.h"

namespace wyq_common::tls {

// "ws://..." and "http://..." (case-sensitive); every other text counts as TLS.
bool is_plain_url(std::string_view url);

// Host and port as written in the URL: after "://", after the last "@", up to the
// first "/" or "?".
std::string_view tls_cache_key(std::string_view url);

// Plain for a plain URL, else the remembered back end, or none.
std::optional<TlsType> get_cached_tls_type(std::string_view url);

// False unless "allow-insecure-tls-fallback" is "Y" and the URL is not plain; then
// the remembered flag, or none when nothing is known for the key.
std::optional<bool> get_cached_tls_danger_accept_invalid_cert(std::string_view url);

// Records a success; ignored for plain URLs.
void upsert_tls_cache(std::string_view url, TlsType type, bool danger_accept_invalid_cert);

// Forgets every host (the option "allow-insecure-tls-fallback" changed).
void clear_tls_cache();

// The option "allow-insecure-tls-fallback" is exactly "Y".
bool insecure_tls_fallback_allowed();

}  // namespace wyq_common::tls
