// The `--whiteboard` process for the tests: the overlay's whole run under a private
// application name, so that its "_whiteboard" socket is the test's own.

#include "whiteboard/linux/process.h"
#include "wyq_common/config/config.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  wyq_common::config::set_app_name(argv[1]);
  whiteboard::run();
  return 0;
}
