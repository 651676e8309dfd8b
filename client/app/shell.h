#pragma once

// Hands the application shell's parts to the shared start-up. Declared outside the
// shell's own namespace `main`, whose name the program's main() rules out there.

namespace shell {

void install();

}  // namespace shell
