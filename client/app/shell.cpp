#include "shell.h"

#include "entry.h"
#include "headless_cm.h"

namespace shell {

void install() { entry::set_cm_runner(main::run_cm_window); }

}  // namespace shell
