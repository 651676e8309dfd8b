#pragma once

// The application shell's parts for the shared start-up. Declared outside the
// shell's own namespace `main`, whose name the program's main() rules out there.

#include "entry.h"

namespace shell {

entry::ShellHooks hooks();

}  // namespace shell
