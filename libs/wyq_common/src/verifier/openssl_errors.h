#pragma once

#include <openssl/err.h>

#include <string>

namespace wyq_common::tls {

// Empties this thread's OpenSSL error queue; the errors joined by "; ", or empty.
inline std::string drain_openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace wyq_common::tls
