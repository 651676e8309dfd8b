// The window process's side of the "_pa" channel on its own, for the tests of a
// real `--server`: records PulseAudio and serves the frames until killed.

#include "ipc/pa.h"

int main() {
  ipc::start_pa_blocking();
  return 0;
}
