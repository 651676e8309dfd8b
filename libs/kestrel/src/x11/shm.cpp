/*
 * Names X11 errors and checks that the server offers the shared-memory extension and answers its
 * version query.
 */
#include "kestrel/x11/shm.h"

#include <xcb/shm.h>

#include <array>
#include <cstdlib>

#include "capture/x11.h"

namespace kestrel::x11 {

std::string_view x11_error_name(X11Error error) {
  static constexpr std::array<std::string_view, 6> kNames{
      "Generic", "UnsupportedExtension", "InsufficientMemory", "RequestTooLong", "ParseError", "InvalidScreen"};
  // The names follow the order of the enum values; a value beyond the table yields "Unknown"
  // instead of reading past it.
  const auto i = static_cast<size_t>(error);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::expected<void, X11Error> shm_available(const common::XcbConnection& connection) {
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (ext == nullptr || ext->present == 0) return std::unexpected(X11Error::UnsupportedExtension);
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &error);
  // Neither reply nor error means the connection itself failed, which is reported as an
  // unsupported extension.
  if (reply == nullptr && error == nullptr) return std::unexpected(X11Error::UnsupportedExtension);
  std::free(reply);
  if (error != nullptr) {
    std::free(error);
    return std::unexpected(X11Error::Generic);
  }
  return {};
}

}  // namespace kestrel::x11
