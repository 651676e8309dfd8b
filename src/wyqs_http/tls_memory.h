#pragma once

// Which TLS back end worked for a host, and whether certificate checks had to
// be off there. The HTTP client reads and writes only through these calls, so
// the transport's process-wide TLS cache can stand behind them.

#include <optional>
#include <string_view>

#include "wyq_common/tls/tls.h"

namespace wyqs_http::tls_memory {

using wyq_common::tls::TlsType;

// Plain for "ws://" and "http://" URLs, else what worked for the URL's host and port, or none.
std::optional<TlsType> cached_type(std::string_view url);
// False unless "allow-insecure-tls-fallback" is exactly "Y" and the URL is not plain;
// then the remembered flag, or none.
std::optional<bool> cached_accept_invalid(std::string_view url);
// Records a success; ignored for plain URLs.
void remember(std::string_view url, TlsType type, bool accept_invalid);
void forget_all();

// "allow-insecure-tls-fallback" is exactly "Y".
bool insecure_fallback_allowed();

}  // namespace wyqs_http::tls_memory
