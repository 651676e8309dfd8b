#pragma once

// The TLS stack chosen for one connection.

#include <cstdint>
#include <string_view>

namespace wyq_common::tls {

enum class TlsType : uint8_t {
  Plain = 0,    // no TLS
  OpenSsl = 1,  // OpenSSL with its own switch for accepting invalid certificates
  Builtin = 2,  // the primary client: its configuration takes a replaceable verifier
};

// The variant name, as log records write it.
constexpr std::string_view to_string(TlsType type) {
  switch (type) {
    case TlsType::Plain: return "Plain";
    case TlsType::OpenSsl: return "OpenSsl";
    case TlsType::Builtin: return "Builtin";
  }
  return "Unknown";
}

}  // namespace wyq_common::tls
