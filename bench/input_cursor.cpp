#include "input_cursor.h"

// Filled in with the cursor and pointer-position services' measurement.
void run_cursor_bench() {}
