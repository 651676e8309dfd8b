#pragma once

// The cursor and pointer-position services while nothing changes on a private
// Xvfb: CPU per 33 ms tick beside a bare XFixes + XQueryPointer loop.
void run_cursor_bench();
