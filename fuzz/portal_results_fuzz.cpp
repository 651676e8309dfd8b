// A portal Response as it comes off the bus: (u, a{sv}) with streams and tokens.

#include <cstddef>
#include <cstdint>

#include "wayland/portal_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel::wayland::pipewire;
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* message = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(ua{sv})"), bytes, FALSE));
  g_bytes_unref(bytes);
  OrgFreedesktopPortalRequestResponse r;
  g_variant_get(message, "(u@a{sv})", &r.response, &r.results);
  (void)r.debug_text();
  if (GVariant* streams = g_variant_lookup_value(r.results, "streams", nullptr)) {
    if (g_variant_is_container(streams)) {
      for (size_t i = 0; i < g_variant_n_children(streams); ++i) {
        GVariant* element = g_variant_get_child_value(streams, i);
        (void)parse_stream(element);
        g_variant_unref(element);
      }
    }
    g_variant_unref(streams);
  }
  g_variant_unref(r.results);
  g_variant_unref(message);
  return 0;
}
