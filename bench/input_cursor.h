#pragma once

// The cursor and pointer-position services' figure of bench_input.
void run_cursor_bench();
