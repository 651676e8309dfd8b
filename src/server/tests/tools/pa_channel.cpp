// The window process's side of the "_pa" channel on its own, for the tests of a
// real `--server`: records PulseAudio and serves the frames until killed.
//   pa_channel APP_NAME   (the program's name, which names the socket directory)

#include "ipc/pa.h"
#include "wyq_common/config/config.h"

int main(int argc, char** argv) {
  if (argc > 1) wyq_common::config::set_app_name(argv[1]);
  ipc::start_pa_blocking();
  return 0;
}
