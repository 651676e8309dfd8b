#pragma once

// The MIT-SHM side of the X11 back end.

#include <cstdint>
#include <expected>
#include <string_view>

#include "kestrel/capture/display.h"

namespace kestrel::x11 {

enum class X11Error : uint8_t {
  Generic = 0,
  UnsupportedExtension = 1,
  InsufficientMemory = 2,
  RequestTooLong = 3,
  ParseError = 4,
  InvalidScreen = 5,
};
std::string_view x11_error_name(X11Error error);

// Whether the X server answers the shared-memory extension. An absent extension
// is found without sending it a request, which would close the connection.
std::expected<void, X11Error> shm_available(const common::XcbConnection& connection);

}  // namespace kestrel::x11
