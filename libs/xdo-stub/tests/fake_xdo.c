/* A stand-in for libxdo with a few of its entry points, to load in tests. Built
 * once with everything and once without xdo_free (FAKE_XDO_NO_FREE). It is C, as
 * libxdo is, and each entry point has libxdo's own type. */
#include <xdo.h>

static int context_cell = 0;

__attribute__((visibility("default"))) xdo_t* xdo_new(const char* display) {
  (void)display;
  return (xdo_t*)&context_cell;
}
#ifndef FAKE_XDO_NO_FREE
__attribute__((visibility("default"))) void xdo_free(xdo_t* xdo) { (void)xdo; }
#endif
__attribute__((visibility("default"))) int xdo_send_keysequence_window(const xdo_t* xdo, Window window,
                                                                      const char* keysequence, useconds_t delay) {
  (void)xdo;
  (void)window;
  (void)keysequence;
  (void)delay;
  return 0;
}
__attribute__((visibility("default"))) unsigned int xdo_get_input_state(const xdo_t* xdo) {
  (void)xdo;
  return 0x41;
}
__attribute__((visibility("default"))) const char* fake_xdo_name(void) { return FAKE_XDO_NAME; }
