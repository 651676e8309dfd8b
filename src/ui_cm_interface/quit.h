#pragma once

// Quitting the connection manager. The window's toolkit is main-thread only, so the
// shell registers a hook that leaves its main loop from there; callers on any
// thread (the listener, the status worker) only ask.

#include <functional>

namespace ui_cm_interface {

// Empties the client table and asks the shell to quit. Safe from any thread.
void quit_cm();

// The shell's quit; an empty hook makes quitting only empty the table. Process-wide,
// not a parameter: its reader is the status worker, which the entry starts before
// the shell's window exists and which runs on through the process's exit; and the
// process has one toolkit main loop, left only from its own thread.
void set_quit_hook(std::function<void()> hook);

}  // namespace ui_cm_interface
