// A stand-in for libxdo with a few of its entry points, to load in tests. Built
// once with everything and once without xdo_free (FAKE_XDO_NO_FREE).
#include <cstdio>

namespace {
int context_cell = 0;
}

extern "C" {
__attribute__((visibility("default"))) void* xdo_new(const char*) { return &context_cell; }
#ifndef FAKE_XDO_NO_FREE
__attribute__((visibility("default"))) void xdo_free(void*) {}
#endif
__attribute__((visibility("default"))) int xdo_send_keysequence_window(const void*, unsigned long, const char*,
                                                                      unsigned) {
  return 0;
}
__attribute__((visibility("default"))) unsigned xdo_get_input_state(const void*) { return 0x41; }
__attribute__((visibility("default"))) const char* fake_xdo_name() { return FAKE_XDO_NAME; }
}
